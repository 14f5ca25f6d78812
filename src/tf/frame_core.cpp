/*
 * create checks the configuration and allocates one zero-filled, 64-byte-aligned block for every
 * history ring, plus the slot and parent tables, then hands them to the constructor, which adds
 * one child list per slot and the chain cache. Each successful write to a slot (update,
 * set_static_transform, init, reset_slot) ends by bumping the version, so chains cached before it
 * no longer serve. A lookup takes its chain from the cache or builds it from two parent walks and
 * find_chain. It can check each dynamic frame's buffered time range against a tolerance, then
 * composes the transforms up to the common ancestor and the inverted ones back down. The parent
 * table is read without locks, while the child lists and the cache each use their own lock.
 */
#include "tf/frame_core.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "sys/terminal.hpp"

namespace tavik::tf {

// The history rings of all slots in one zero-filled block. Zero pages are
// handed out by the kernel on first touch, so a large store costs memory only
// for the frames it actually uses; entries beyond a slot's write count are
// never read, so zero words need no default transform.
struct TransformFrameCore::RingMemory {
    // raw is the calloc result that the destructor frees; words is raw rounded up to a 64-byte
    // boundary, and every ring lives there.
    void* raw = nullptr;
    uint64_t* words = nullptr;
    ~RingMemory() { std::free(raw); }
};

namespace {

TavikError invalid(std::string text) { return TavikError(ValidationError::Other{std::move(text)}); }
// A missing chain is reported as a SerializationFailed communication error carrying both ids.
TavikError no_path(uint32_t a, uint32_t b) {
    return TavikError(
        CommunicationError::SerializationFailed{fmt::format("No transform path between frame {} and frame {}", a, b)});
}

}  // namespace

TResult<std::shared_ptr<TransformFrameCore>> TransformFrameCore::create(const TransformFrameConfig& config) {
    TAVIK_TRY_VOID(config.check());
    const size_t n = config.physical_slot_count();
    // check() has already bounded store_bytes, which counts at least this ring memory per slot, by
    // kMaxStoreBytes, so this product cannot wrap.
    const size_t ring_bytes = n * config.history_len * sizeof(HistoryEntry);
    auto rings = std::make_unique<RingMemory>();
    // The 64 spare bytes leave room to round the start up to a 64-byte boundary without running
    // past the end.
    rings->raw = std::calloc(ring_bytes + 64, 1);
    if (rings->raw == nullptr)
        return err(TavikError(MemoryError::AllocationFailed{
            fmt::format("{} bytes of transform history for {} frames", ring_bytes, n)}));
    // Rounds up to the next multiple of 64, for example raw at 0x1010 gives (0x1010 + 63) & ~63 =
    // 0x1040.
    const auto base = (reinterpret_cast<uintptr_t>(rings->raw) + 63) & ~uintptr_t{63};
    rings->words = reinterpret_cast<uint64_t*>(base);

    // nothrow new yields null instead of throwing, so a failure becomes a Memory error; rings is
    // released by its unique_ptr on that early return.
    std::unique_ptr<FrameSlot[]> slots(new (std::nothrow) FrameSlot[n]);
    std::unique_ptr<std::atomic<uint32_t>[]> parents(new (std::nothrow) std::atomic<uint32_t>[n]);
    if (!slots || !parents)
        return err(TavikError(MemoryError::AllocationFailed{fmt::format("slot table of {} frames", n)}));
    for (size_t i = 0; i < n; ++i) {
        // Slot i's ring begins history_len × kEntryWords words after slot i−1's, so the rings sit
        // end to end in the block.
        slots[i].attach_ring(rings->words + i * config.history_len * kEntryWords, config.history_len);
        // Relaxed is enough here because no other thread can see the core before create returns
        // it.
        parents[i].store(NO_FRAME, std::memory_order_relaxed);
    }
    // Building the child lists and reserving the cache inside the constructor can throw bad_alloc;
    // that is turned into a Memory error too.
    try {
        return std::shared_ptr<TransformFrameCore>(
            new TransformFrameCore(config, std::move(slots), std::move(parents), std::move(rings)));
    } catch (const std::bad_alloc&) {
        return err(TavikError(MemoryError::AllocationFailed{fmt::format("child lists of {} frames", n)}));
    }
}

// slot_count_ is recomputed from the config and equals n in create. children_(slot_count_) relies
// on slot_count_ being declared before children_.
TransformFrameCore::TransformFrameCore(const TransformFrameConfig& config, std::unique_ptr<FrameSlot[]> slots,
                                       std::unique_ptr<std::atomic<uint32_t>[]> parents,
                                       std::unique_ptr<RingMemory> rings)
    : config_(config),
      slot_count_(config.physical_slot_count()),
      rings_(std::move(rings)),
      slots_(std::move(slots)),
      parents_(std::move(parents)),
      children_(slot_count_),
      cache_(config.cache_size) {}

TransformFrameCore::~TransformFrameCore() = default;

FrameKind TransformFrameCore::kind(uint32_t id) const noexcept {
    return id < slot_count_ ? slots_[id].kind() : FrameKind::Free;
}

uint32_t TransformFrameCore::parent(uint32_t id) const noexcept {
    return id < slot_count_ ? parents_[id].load(std::memory_order_acquire) : NO_FRAME;
}

void TransformFrameCore::bump_version() noexcept {
    // Pairs with the acquire load in version(): a reader that sees the new
    // version also sees the write that caused it.
    version_.fetch_add(1, std::memory_order_release);
}

// Refuses an id beyond the slots or a transform that validate() rejects; otherwise returns the
// renormalised copy that callers store.
TResult<Transform> TransformFrameCore::checked(uint32_t id, const Transform& transform) const {
    if (id >= slot_count_) return err(invalid(fmt::format("Frame ID {} out of range (max {})", id, slot_count_)));
    if (auto why = transform.validate()) return err(invalid(fmt::format("Transform: {}", *why)));
    return transform.renormalised();
}

TResult<void> TransformFrameCore::update(uint32_t id, const Transform& transform, uint64_t timestamp_ns,
                                         std::optional<std::string_view> name) {
    const Transform t = TAVIK_TRY(checked(id, transform));
    // The label is built only when an error text needs it, and control characters in the name are
    // escaped.
    const auto frame = [&] {
        return name ? fmt::format("Frame '{}'", sys::escape_control_chars(*name)) : fmt::format("Frame ID {}", id);
    };
    // The slot classifies the write. Only Added and Replaced fall through to bump the version;
    // every refusal returns first and leaves the version as it was.
    switch (slots_[id].insert(timestamp_ns, t)) {
        case FrameSlot::Write::Added:
        case FrameSlot::Write::Replaced: break;
        case FrameSlot::Write::Static:
            return err(invalid(
                fmt::format("{} is static: its transform changes only through set_static_transform", frame())));
        case FrameSlot::Write::BeforeHistory: {
            // A frame with no buffered range reports [0ns..0ns].
            const auto range = slots_[id].time_range().value_or(std::pair<uint64_t, uint64_t>{0, 0});
            return err(invalid(fmt::format("{} keeps its newest {} transforms: {}ns is older than all of them "
                                           "([{}ns..{}ns])",
                                           frame(), config_.history_len, timestamp_ns, range.first, range.second)));
        }
    }
    // Even a transform-only write makes every cached chain stale, because cache entries are
    // matched by version alone.
    bump_version();
    return {};
}

TResult<void> TransformFrameCore::set_static_transform(uint32_t id, const Transform& transform) {
    const Transform t = TAVIK_TRY(checked(id, transform));
    slots_[id].set_static_entry(t);
    bump_version();
    return {};
}

// The slot is initialised before its parent word is published. The counter is chosen by kind. A
// parent beyond the slots is stored, but no child list entry is made for it.
void TransformFrameCore::init(uint32_t id, uint32_t parent, FrameKind kind) {
    if (id >= slot_count_) return;
    slots_[id].initialise(parent, kind);
    // Pairs with the acquire loads of parent(): walks see the slot initialised.
    parents_[id].store(parent, std::memory_order_release);
    (kind == FrameKind::Static ? static_count_ : dynamic_count_).fetch_add(1, std::memory_order_relaxed);
    if (parent != NO_FRAME && parent < slot_count_) {
        std::unique_lock lock(children_mutex_);
        children_[parent].push_back(id);
    }
    bump_version();
}

void TransformFrameCore::init_static(uint32_t id, uint32_t parent) { init(id, parent, FrameKind::Static); }
void TransformFrameCore::init_dynamic(uint32_t id, uint32_t parent) { init(id, parent, FrameKind::Dynamic); }

// Kind and parent are read before clear() so the right counter is decremented and the id is
// unlinked from its old parent's list.
void TransformFrameCore::reset_slot(uint32_t id) {
    if (id >= slot_count_) return;
    const FrameKind old_kind = slots_[id].kind();
    const uint32_t old_parent = parents_[id].load(std::memory_order_acquire);
    slots_[id].clear();
    parents_[id].store(NO_FRAME, std::memory_order_release);
    (old_kind == FrameKind::Static ? static_count_ : dynamic_count_).fetch_sub(1, std::memory_order_relaxed);
    if (old_parent != NO_FRAME && old_parent < slot_count_) {
        std::unique_lock lock(children_mutex_);
        auto& list = children_[old_parent];
        // Erase-remove drops every occurrence of id from the parent's list.
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }
    bump_version();
}

std::optional<HistoryEntry> TransformFrameCore::read_latest(uint32_t id) const noexcept {
    if (id >= slot_count_) return std::nullopt;
    return slots_[id].read_latest();
}

std::optional<std::pair<uint64_t, uint64_t>> TransformFrameCore::time_range(uint32_t id) const noexcept {
    if (id >= slot_count_) return std::nullopt;
    return slots_[id].time_range();
}

// Returns a copy, so the caller never holds children_mutex_.
std::vector<uint32_t> TransformFrameCore::children(uint32_t id) const {
    if (id >= slot_count_) return {};
    std::shared_lock lock(children_mutex_);
    return children_[id];
}

size_t TransformFrameCore::child_count(uint32_t id) const {
    if (id >= slot_count_) return 0;
    std::shared_lock lock(children_mutex_);
    return children_[id].size();
}

// For example, parents 5→3→0 with 0 a root give [5, 3, 0].
std::vector<uint32_t> TransformFrameCore::path_to_root(uint32_t id) const {
    std::vector<uint32_t> path;
    path.reserve(32);
    // An acyclic path holds at most one id per slot; the bound also ends a
    // walk caught in a parent loop.
    while (id != NO_FRAME && id < slot_count_ && path.size() < slot_count_) {
        path.push_back(id);
        id = parents_[id].load(std::memory_order_acquire);
    }
    return path;
}

// pa and pb are the root paths of a and b. On success chain holds a up to the common ancestor,
// then b's side down to b.
bool TransformFrameCore::find_chain(const std::vector<uint32_t>& pa, const std::vector<uint32_t>& pb,
                                    std::vector<uint32_t>& chain) {
    // The first id of pa (closest to a) that lies on pb is the lowest common
    // ancestor; k is its first position on pb.
    size_t i = 0, k = 0;
    bool found = false;
    // The cut-off is on the product of the lengths: 20 × 30 = 600 uses the nested scan, while 40 ×
    // 40 = 1600 builds the table.
    if (pa.size() * pb.size() <= 1024) {
        // Short paths: a plain scan beats building a table.
        for (i = 0; i < pa.size() && !found; ++i) {
            for (k = 0; k < pb.size() && !found; ++k) found = pb[k] == pa[i];
        }
        // Both loops stepped once past the match.
        --i;
        --k;
    } else {
        std::unordered_map<uint32_t, size_t> position;
        position.reserve(pb.size());
        // emplace keeps the first position of a repeated id, which is the one closest to b.
        for (size_t j = 0; j < pb.size(); ++j) position.emplace(pb[j], j);
        for (i = 0; i < pa.size() && !found; ++i) {
            if (auto it = position.find(pa[i]); it != position.end()) {
                k = it->second;
                found = true;
            }
        }
        // Only i stepped past the match; k came from the table.
        --i;
    }
    if (!found) return false;
    // Example: pa = [5, 3, 0] and pb = [7, 3, 0] meet at i = 1, k = 1, so the chain becomes [5, 3]
    // followed by pb[0] = 7, giving [5, 3, 7].
    chain.assign(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(i + 1));
    // j-- > 0 visits k−1 down to 0 without unsigned wrap, and appends nothing when b is itself the
    // common ancestor.
    for (size_t j = k; j-- > 0;) chain.push_back(pb[j]);
    return true;
}

// The version is read before the lookup and the walk. A write that lands during the walk leaves
// the new entry tagged with the older version, so the entry cannot serve afterwards. No lock is
// held while computing, so two threads may insert the same key, and the second refreshes it in
// place.
bool TransformFrameCore::get_or_compute_chain(uint32_t a, uint32_t b, FrameChain& out) {
    const uint64_t v = version();
    {
        std::shared_lock lock(cache_mutex_);
        if (cache_.lookup(a, b, v, out)) return true;
    }
    std::vector<uint32_t> chain;
    if (!find_chain(path_to_root(a), path_to_root(b), chain)) return false;
    {
        std::unique_lock lock(cache_mutex_);
        cache_.insert(a, b, v, chain);
    }
    out.assign(chain);
    return true;
}

std::optional<std::vector<uint32_t>> TransformFrameCore::get_or_compute_chain(uint32_t a, uint32_t b) {
    FrameChain chain;
    if (!get_or_compute_chain(a, b, chain)) return std::nullopt;
    return chain.to_vector();
}

// Example chain [5, 3, 7] with parent(5) = 3 and parent(3) ≠ 7: u = 1. T(5) is composed going up,
// then the inverse of T(7) coming down. The common ancestor's own transform is skipped, because it
// would cancel out. A chain that only climbs gets u = len − 1.
std::optional<Transform> TransformFrameCore::compose_chain(std::span<const uint32_t> chain,
                                                           std::optional<uint64_t> at) const noexcept {
    const size_t len = chain.size();
    if (len <= 1) return Transform::identity();
    // The turning point u is the common ancestor: below it the chain goes up
    // (each id's parent is the next id), after it the chain goes down.
    size_t u = len - 1;
    for (size_t i = 0; i + 1 < len; ++i)
        if (parent(chain[i]) != chain[i + 1]) {
            u = i;
            break;
        }
    // T(id); a static frame without a transform acts as the identity.
    auto frame_transform = [&](uint32_t id, Transform& out) -> bool {
        if (id >= slot_count_) return false;
        const FrameSlot& slot = slots_[id];
        // With a time, the interpolated value at that time is used; otherwise the newest entry is
        // used.
        if (at) {
            if (auto t = slot.read_interpolated(*at)) {
                out = *t;
                return true;
            }
        } else {
            HistoryEntry e;
            if (slot.read_latest(e)) {
                out = e.transform;
                return true;
            }
        }
        if (slot.kind() == FrameKind::Static) {
            out = Transform::identity();
            return true;
        }
        return false;
    };
    // Going up, each frame's transform is composed onto the accumulated result; going down, its
    // inverse is.
    Transform acc = Transform::identity();
    Transform t;
    for (size_t k = 0; k < u; ++k) {
        if (!frame_transform(chain[k], t)) return std::nullopt;
        acc = t.compose(acc);
    }
    for (size_t k = u + 1; k < len; ++k) {
        if (!frame_transform(chain[k], t)) return std::nullopt;
        acc = t.inverse().compose(acc);
    }
    return acc;
}

TResult<Transform> TransformFrameCore::resolve(uint32_t a, uint32_t b, uint64_t t,
                                               std::optional<uint64_t> tolerance) {
    // Equal ids give the identity before any chain lookup, even for ids beyond the slots.
    if (a == b) return Transform::identity();
    FrameChain chain;
    if (!get_or_compute_chain(a, b, chain)) return err(no_path(a, b));
    // A null tolerance means zero (strict), and UINT64_MAX skips the range check.
    if (tolerance != UINT64_MAX) {
        const uint64_t tol = tolerance.value_or(0);
        for (uint32_t id : chain.ids()) {
            if (id >= slot_count_ || slots_[id].kind() == FrameKind::Static) continue;
            const auto range = slots_[id].time_range();
            // Frames with no range, or with the range (0, 0) such as an entry stamped 0, are not
            // checked.
            if (!range || (range->first == 0 && range->second == 0)) continue;
            const auto [oldest, newest] = *range;
            // Each subtraction runs only on its side of the range, so it cannot wrap. Example:
            // oldest 100, t 90: with tol 5 the gap of 10 fails, and with tol 10 it passes.
            const bool before = t < oldest && oldest - t > tol;
            const bool after = t > newest && t - newest > tol;
            if (before || after)
                return err(TavikError(TransformError::Extrapolation{std::to_string(id), t, oldest, newest}));
        }
    }
    // Composition interpolates every frame at t. It fails only when a non-static frame has no
    // value there.
    auto composed = compose_chain(chain.ids(), t);
    if (!composed)
        return err(TavikError(CommunicationError::SerializationFailed{
            fmt::format("Failed to compose transform chain between frame {} and frame {}", a, b)}));
    return *composed;
}

TResult<Transform> TransformFrameCore::resolve_at_strict(uint32_t a, uint32_t b, uint64_t t) {
    return resolve(a, b, t, std::nullopt);
}

TResult<Transform> TransformFrameCore::resolve_at_with_tolerance(uint32_t a, uint32_t b, uint64_t t,
                                                                 uint64_t tolerance) {
    return resolve(a, b, t, tolerance);
}

// Walk numbers start at 1, so a zero mark means never visited. A parent walk that meets an id
// already marked in the same walk has found a loop. The cost is at most slots × depth steps.
TResult<void> TransformFrameCore::validate() const {
    // Marks carry the number of the walk that set them, so one table serves
    // every walk without clearing.
    std::vector<size_t> seen_in_walk(slot_count_, 0);
    size_t walk = 0;
    for (uint32_t id = 0; id < slot_count_; ++id) {
        if (slots_[id].kind() == FrameKind::Free) continue;
        ++walk;
        for (uint32_t cur = id; cur != NO_FRAME && cur < slot_count_; cur = parent(cur)) {
            if (seen_in_walk[cur] == walk) return err(invalid("Cycle detected in frame tree"));
            seen_in_walk[cur] = walk;
        }
    }
    return {};
}

}  // namespace tavik::tf
