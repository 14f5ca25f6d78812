#include "memory/region_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "memory/pause_points.hpp"
#include "sys/long_wait.hpp"

namespace tavik {
namespace {

// How long a waiter waits for a holding that does not move before it takes
// it over, and in all (a lock taken by others again and again, or no copy of
// the free space to write).
constexpr auto kLease = std::chrono::seconds(RegionIndex::kLeaseSeconds);
constexpr auto kLockWait = 2 * kLease;
constexpr unsigned kSpins = 64;
// A brief wait gives a holding that does not move these rounds of yielding
// after the spins and never sleeps: what it cannot do now is done once the
// holder lets go (TensorPool::settle_orphans).
constexpr unsigned kYields = 64;
constexpr auto kNap = std::chrono::microseconds(50);

// The holding the calling thread took, of the index whose header it names,
// and the copy of the free space it writes (kFreeSpaceCopies: none yet): a
// thread holds one index's lock at a time.
struct Holding {
    const RegionIndexHeader* header = nullptr;
    uint64_t word = 0;
    uint32_t copy = kFreeSpaceCopies;
};
thread_local Holding t_holding;

// A word of a copy that another process may recycle while it is read (a
// reader outside the lock, see read_current), read once.
template <class T>
T once(const T& word) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

}  // namespace

RegionIndex::Copy RegionIndex::copy(uint32_t k) const noexcept {
    uint8_t* base = copies_ + stride_ * k;
    Copy c;
    c.header = reinterpret_cast<FreeSpaceCopyHeader*>(base);
    c.marks = reinterpret_cast<uint64_t*>(base + kFreeSpaceCopyHeaderBytes);
    c.ranges = reinterpret_cast<FreeRange*>(base + kFreeSpaceCopyHeaderBytes + words_ * 8);
    return c;
}

RegionIndex::Copy RegionIndex::own() const noexcept {
    if (t_holding.header != header_ || t_holding.copy >= kFreeSpaceCopies) return {};
    return copy(t_holding.copy);
}

bool RegionIndex::marked(const Copy& c, uint32_t slot) noexcept {
    return (once(c.marks[slot / 64]) >> (slot % 64) & 1) != 0;
}

void RegionIndex::mark(const Copy& c, uint32_t slot, bool owns) noexcept {
    const uint64_t bit = uint64_t{1} << (slot % 64);
    c.marks[slot / 64] = owns ? c.marks[slot / 64] | bit : c.marks[slot / 64] & ~bit;
}

void RegionIndex::initialise() noexcept {
    RegionIndexHeader& h = *header_;
    h.lock.store(index_word(0, 0, false), std::memory_order_relaxed);
    h.holder.store(0, std::memory_order_relaxed);
    h.orphans.store(0, std::memory_order_relaxed);
    h.reserved0 = 0;
    for (uint8_t& b : h.reserved) b = 0;
    for (std::atomic<uint64_t>& w : h.writers) w.store(0, std::memory_order_relaxed);
    for (uint32_t k = 0; k < kFreeSpaceCopies; ++k) {
        const Copy c = copy(k);
        *c.header = FreeSpaceCopyHeader{};
        std::memset(c.marks, 0, words_ * 8);
    }
    const Copy c = copy(0);
    if (pool_size_ > 0) {
        c.ranges[0] = FreeRange{0, pool_size_};
        c.header->count = 1;
    }
}

RegionIndex::Lock RegionIndex::lock(uint64_t me, ProcessProbe alive, Wait how) noexcept {
    std::atomic<uint64_t>& word = header_->lock;
    const bool briefly = how == Wait::Briefly;
    // Since when the lock is waited for: read once it is (a lock had at once
    // reads no clock).
    std::chrono::steady_clock::time_point start{};
    auto waited = [&start](std::chrono::steady_clock::time_point now) {
        if (start == std::chrono::steady_clock::time_point{}) start = now;
        return now - start;
    };
    // The holding waited for, and since when it has not moved.
    uint64_t seen = 0;
    std::chrono::steady_clock::time_point seen_since{};
    unsigned seen_round = 0;
    sys::LongWait wait;
    std::atomic_ref<uint64_t> gave_up_on(gave_up_on_);
    for (unsigned round = 0;; ++round) {
        uint64_t cur = word.load(std::memory_order_acquire);
        const uint64_t next = index_word(index_holding(cur) + 1, index_copy(cur), true);
        uint64_t passed = 0;  // the holder of a holding taken over
        bool stuck = false;
        if (!index_held(cur)) {
            // Acquire pairs with the releasing exchange of end(): the copy
            // made current is seen whole.
            if (!word.compare_exchange_strong(cur, next, std::memory_order_acquire, std::memory_order_relaxed))
                continue;
        } else {
            // A brief wait that gave up on this very holding before does not
            // wait for it again.
            const bool given_up = briefly && cur == gave_up_on.load(std::memory_order_relaxed);
            if (round < kSpins && !given_up) continue;
            const uint64_t holder = header_->holder.load(std::memory_order_acquire);
            const auto now = std::chrono::steady_clock::now();
            if (cur != seen) {
                seen = cur;
                seen_since = now;
                seen_round = round;
            }
            // A holder that died never lets go: its holding is taken over at
            // once. One that has not moved for a lease (stopped, or a word no
            // process wrote) is taken over the same way. A holding whose
            // holder is not named yet has only just begun (or its holder died
            // at once): it is given its lease. Either way what it wrote stays
            // in its own copy of the free space.
            const bool dead = holder != 0 && !alive(holder);
            stuck = !dead && !briefly && now - seen_since >= kLease;
            if (dead || stuck) {
                if (!word.compare_exchange_strong(cur, next, std::memory_order_acquire, std::memory_order_relaxed))
                    continue;
                passed = holder;
            } else {
                if (given_up || (briefly && round - seen_round >= kYields)) {
                    gave_up_on.store(cur, std::memory_order_relaxed);
                    return Lock(nullptr, holder);
                }
                if (waited(now) >= kLockWait) return Lock(nullptr, holder);
                wait.waited();
                if (round < kSpins + kYields) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(kNap);
                }
                continue;
            }
        }
        pause_point(PoolStep::HoldingTaken);
        t_holding = Holding{header_, next, kFreeSpaceCopies};
        header_->holder.store(me, std::memory_order_release);
        pause_point(PoolStep::HolderNamed);
        uint64_t busy = 0;
        const uint32_t k = take_copy(me, alive, busy);
        if (k == kFreeSpaceCopies) {
            // Every other copy is written by a live process (holders passed
            // over that have not gone on): nothing can be changed until one
            // of them goes on or ends. Waited for as a holding is.
            (void)end(next, kFreeSpaceCopies, false);
            if (briefly || waited(std::chrono::steady_clock::now()) >= kLockWait) return Lock(nullptr, busy);
            wait.waited();
            std::this_thread::sleep_for(kNap);
            continue;
        }
        t_holding.copy = k;
        // The copy current now: the holding's own, unless it was taken over
        // meanwhile (then what is filled in is never read).
        fill(k, index_copy(word.load(std::memory_order_acquire)));
        return Lock(this, stuck ? passed : 0, next, k, stuck);
    }
}

uint32_t RegionIndex::take_copy(uint64_t me, ProcessProbe alive, uint64_t& busy) noexcept {
    for (uint32_t k = 0; k < kFreeSpaceCopies; ++k) {
        std::atomic<uint64_t>& w = header_->writers[k];
        uint64_t writer = w.load(std::memory_order_acquire);
        // A copy this process writes is another thread's holding (or one of
        // its own taken over): it stays that thread's.
        if (writer != 0 && (writer == me || alive(writer))) {
            busy = writer;
            continue;
        }
        // The current copy, read after the writer word: a holder makes its
        // copy current before it lets go of it, so a copy seen let go of is
        // seen current if it is. (A holder taken over reads the lock word
        // here too: its own holding may name a copy long replaced.)
        if (index_copy(header_->lock.load(std::memory_order_acquire)) == k) continue;
        pause_point(PoolStep::CopyChosen);
        if (!w.compare_exchange_strong(writer, me, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        // Looked at again once the word is this holding's, after which only
        // it can make the copy current: a process stopped between its look
        // and its claim may claim a copy that another holding took, made
        // current and let go of meanwhile, which is not its to write.
        if (index_copy(header_->lock.load(std::memory_order_acquire)) == k) {
            w.store(0, std::memory_order_release);
            continue;
        }
        pause_point(PoolStep::CopyClaimed);
        return k;
    }
    return kFreeSpaceCopies;
}

void RegionIndex::fill(uint32_t to, uint32_t from) noexcept {
    // Nobody writes the current copy: it is read as it is.
    const Copy src = copy(from);
    const Copy dst = copy(to);
    const uint32_t count = src.header->count;
    dst.header->used = src.header->used;
    dst.header->rebuilds = src.header->rebuilds;
    dst.header->count = static_cast<uint32_t>(std::min<uint64_t>(count, capacity_));
    pause_point(PoolStep::CopyHeader);
    std::memcpy(dst.marks, src.marks, words_ * 8);
    pause_point(PoolStep::CopySlots);
    std::memcpy(dst.ranges, src.ranges, dst.header->count * sizeof(FreeRange));
    pause_point(PoolStep::CopyRanges);
    // More free ranges than regions can separate: the copy was changed from
    // outside.
    if (count > capacity_) rebuild(dst);
}

bool RegionIndex::end(uint64_t holding, uint32_t k, bool commit) noexcept {
    if (t_holding.header == header_ && t_holding.word == holding) t_holding = Holding{};
    // The name goes first, and only while it is this holder's: a holding
    // taken over is named by its new holder.
    uint64_t me = header_->holder.load(std::memory_order_acquire);
    if (header_->lock.load(std::memory_order_acquire) == holding)
        (void)header_->holder.compare_exchange_strong(me, 0, std::memory_order_acq_rel);
    // One exchange ends the holding and, with a commit, makes its copy the
    // current one; it fails when the holding was taken over, and then
    // nothing of the copy is ever read. Release pairs with the acquiring
    // exchanges of lock: the copy is seen whole.
    uint64_t expected = holding;
    const uint32_t current = commit && k < kFreeSpaceCopies ? k : index_copy(holding);
    const bool ended = header_->lock.compare_exchange_strong(
        expected, index_word(index_holding(holding), current, false), std::memory_order_acq_rel,
        std::memory_order_relaxed);
    if (ended && commit) pause_point(PoolStep::Committed);
    if (k < kFreeSpaceCopies) {
        // Current now (nobody writes that one), or not needed any more.
        header_->writers[k].store(0, std::memory_order_release);
        pause_point(PoolStep::CopyLetGo);
    }
    return ended;
}

bool RegionIndex::held_elsewhere() const noexcept {
    return index_held(header_->lock.load(std::memory_order_seq_cst)) && !held_here();
}

bool RegionIndex::held_here() const noexcept {
    return t_holding.header == header_ && header_->lock.load(std::memory_order_acquire) == t_holding.word;
}

bool RegionIndex::sound(const FreeRange& r) const noexcept {
    uint64_t end = 0;
    return r.length != 0 && r.offset % alignment_ == 0 && !__builtin_add_overflow(r.offset, r.length, &end) &&
           end <= pool_size_;
}

template <class Start, class Consider>
uint32_t RegionIndex::chosen_range(const Copy& c, Start start, Consider consider) noexcept {
    // A range this code would not have written (the file was changed from
    // outside) makes the ranges be worked out anew, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        start();
        const uint32_t count = c.header->count;
        uint32_t best = count;
        bool unsound = false;
        for (uint32_t i = 0; i < count; ++i) {
            const FreeRange r = c.ranges[i];
            if (!sound(r)) {
                unsound = true;
                break;
            }
            const Choice choice = consider(r);
            if (choice != Choice::Pass) best = i;
            if (choice == Choice::TakeAndStop) break;
        }
        if (!unsound) return best;
        rebuild(c);
    }
    return c.header->count;
}

std::optional<uint64_t> RegionIndex::assign(uint32_t slot, uint64_t bytes) noexcept {
    const Copy c = own();
    if (c.header == nullptr || slot >= slots_->max_slots()) return std::nullopt;
    // The smallest range that holds it: the first exact fit, else the
    // lowest-placed of the smallest.
    FreeRange chosen{};
    bool any = false;
    const auto start = [&] { any = false; };
    const uint32_t best = chosen_range(c, start, [&](const FreeRange& r) {
        if (r.length < bytes) return Choice::Pass;
        if (any && (r.length > chosen.length || (r.length == chosen.length && r.offset >= chosen.offset)))
            return Choice::Pass;
        any = true;
        chosen = r;
        return r.length == bytes ? Choice::TakeAndStop : Choice::Take;  // nothing fits better
    });
    const uint32_t count = c.header->count;
    if (best == count) return std::nullopt;
    return cut(c, slot, best, count, bytes);
}

uint64_t RegionIndex::cut(const Copy& c, uint32_t slot, uint32_t i, uint32_t count, uint64_t bytes) noexcept {
    const FreeRange chosen = c.ranges[i];
    if (chosen.length == bytes) {
        remove(c, i, count);
    } else {
        c.ranges[i] = FreeRange{chosen.offset + bytes, chosen.length - bytes};
        pause_point(PoolStep::RangeCut);
    }
    give(c, slot, chosen.offset, bytes);
    return chosen.offset;
}

void RegionIndex::give(const Copy& c, uint32_t slot, uint64_t start, uint64_t bytes) noexcept {
    mark(c, slot, true);
    pause_point(PoolStep::SlotMarked);
    c.header->used += bytes;
    pause_point(PoolStep::UsedWritten);
    SlotRecord& s = slots_->slot(slot);
    // Pairs with the acquire loads of the data accessors.
    s.offset.store(start, std::memory_order_release);
    pause_point(PoolStep::OffsetWritten);
    s.capacity.store(bytes, std::memory_order_relaxed);
    pause_point(PoolStep::CapacityWritten);
}

std::optional<FreeRange> RegionIndex::assign_part(uint32_t slot, PartPick pick, const void* context) noexcept {
    const Copy c = own();
    if (c.header == nullptr || slot >= slots_->max_slots()) return std::nullopt;
    Part chosen;
    const auto start = [&] { chosen = Part{}; };
    const uint32_t best = chosen_range(c, start, [&](const FreeRange& r) {
        const Part p = pick(context, r.offset, r.length);
        uint64_t end = 0;
        if (p.weight <= chosen.weight || p.length == 0 || p.offset % alignment_ != 0 || p.length % alignment_ != 0 ||
            p.offset < r.offset || __builtin_add_overflow(p.offset, p.length, &end) || end > r.offset + r.length)
            return Choice::Pass;
        chosen = p;
        return Choice::Take;
    });
    const uint32_t count = c.header->count;
    if (best == count) return std::nullopt;
    const FreeRange r = c.ranges[best];
    const uint64_t after = r.offset + r.length - (chosen.offset + chosen.length);
    if (chosen.offset == r.offset) {
        (void)cut(c, slot, best, count, chosen.length);
        return FreeRange{chosen.offset, chosen.length};
    }
    // The part lies after the range's start: what is before it stays where
    // the range was, and what is after it, if anything, becomes a range of
    // its own (never more ranges than regions and one).
    if (after != 0) {
        if (count >= capacity_) return std::nullopt;
        c.ranges[count] = FreeRange{chosen.offset + chosen.length, after};
        c.header->count = count + 1;
        pause_point(PoolStep::RangeCut);
    }
    c.ranges[best] = FreeRange{r.offset, chosen.offset - r.offset};
    pause_point(PoolStep::RangeCut);
    give(c, slot, chosen.offset, chosen.length);
    return FreeRange{chosen.offset, chosen.length};
}

void RegionIndex::release(uint32_t slot) noexcept {
    const Copy c = own();
    if (c.header == nullptr || slot >= slots_->max_slots() || !marked(c, slot)) return;
    const SlotRecord& s = slots_->slot(slot);
    const uint64_t bytes = s.capacity.load(std::memory_order_relaxed);
    const uint64_t start = s.offset.load(std::memory_order_acquire);
    mark(c, slot, false);
    pause_point(PoolStep::SlotMarked);
    uint64_t end = 0;
    if (bytes == 0 || start % alignment_ != 0 || __builtin_add_overflow(start, bytes, &end) || end > pool_size_) {
        // A record that was changed from outside: what is free is worked out
        // from the records anew.
        rebuild(c);
        return;
    }
    c.header->used = c.header->used > bytes ? c.header->used - bytes : 0;
    pause_point(PoolStep::UsedWritten);
    const uint32_t count = c.header->count;
    uint32_t left = count;
    uint32_t right = count;
    for (uint32_t i = 0; i < count && (left == count || right == count); ++i) {
        if (c.ranges[i].offset + c.ranges[i].length == start) left = i;
        if (c.ranges[i].offset == end) right = i;
    }
    if (left != count && right != count) {
        c.ranges[left].length += bytes + c.ranges[right].length;
        pause_point(PoolStep::RangeGrown);
        remove(c, right, count);
    } else if (left != count) {
        c.ranges[left].length += bytes;
        pause_point(PoolStep::RangeGrown);
    } else if (right != count) {
        c.ranges[right] = FreeRange{start, c.ranges[right].length + bytes};
        pause_point(PoolStep::RangeGrown);
    } else if (count < capacity_) {
        c.ranges[count] = FreeRange{start, bytes};
        pause_point(PoolStep::RangeAdded);
        c.header->count = count + 1;
        pause_point(PoolStep::CountWritten);
    } else {
        // More free ranges than regions can separate: the copy was changed
        // from outside. The region is no longer marked.
        rebuild(c);
    }
}

template <class F>
auto RegionIndex::read_current(F f, int tries) const noexcept {
    for (int attempt = 1;; ++attempt) {
        const uint64_t before = header_->lock.load(std::memory_order_acquire);
        auto r = f(copy(index_copy(before)));
        // The copy was current throughout when no holding began meanwhile
        // (only a holding makes another copy current, and only after that can
        // this one be written again).
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t after = header_->lock.load(std::memory_order_relaxed);
        if ((index_holding(before) == index_holding(after) && index_copy(before) == index_copy(after)) ||
            attempt >= tries)
            return r;
        if (attempt >= 16) std::this_thread::yield();
    }
}

RegionIndex::Room RegionIndex::room() const noexcept {
    auto measure = [this](const Copy& c) {
        Room room;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(once(c.header->count), capacity_));
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t length = once(c.ranges[i].length);
            room.free_bytes += length;
            room.largest = std::max(room.largest, length);
        }
        return room;
    };
    if (const Copy c = own(); c.header != nullptr) return measure(c);
    return read_current(measure, 64);
}

uint32_t RegionIndex::free_ranges() const noexcept {
    return read_current(
        [this](const Copy& c) { return static_cast<uint32_t>(std::min<uint64_t>(once(c.header->count), capacity_)); },
        64);
}

uint64_t RegionIndex::used_bytes() const noexcept {
    return read_current([](const Copy& c) { return once(c.header->used); }, 64);
}

uint64_t RegionIndex::rebuilds() const noexcept {
    return read_current([](const Copy& c) { return once(c.header->rebuilds); }, 64);
}

bool RegionIndex::owns_region(uint32_t slot) const noexcept {
    if (slot >= slots_->max_slots()) return false;
    // Only the slot's holder changes its mark: any copy that was current
    // since says the same. Read until one was read whole.
    return read_current([slot](const Copy& c) { return marked(c, slot); }, 1 << 30);
}

void RegionIndex::remove(const Copy& c, uint32_t i, uint32_t count) noexcept {
    // The count the caller checked (i below it), not the word again.
    const uint32_t last = count - 1;
    c.ranges[i] = c.ranges[last];
    pause_point(PoolStep::RangeMoved);
    c.header->count = last;
    pause_point(PoolStep::CountWritten);
}

void RegionIndex::add_free(const Copy& c, uint64_t start, uint64_t end) noexcept {
    // Regions start on the alignment: so do free ranges.
    const uint64_t misaligned = start % alignment_;
    if (misaligned != 0) start += alignment_ - misaligned;
    const uint32_t count = c.header->count;
    if (start >= end || count >= capacity_) return;
    c.ranges[count] = FreeRange{start, end - start};
    c.header->count = count + 1;
}

void RegionIndex::rebuild(const Copy& c) noexcept {
    std::vector<std::pair<uint64_t, uint64_t>> owned;
    try {
        owned.reserve(slots_->max_slots());
    } catch (...) {
        // Without memory nothing is handed out from this copy.
        c.header->count = 0;
        return;
    }
    for (uint32_t i = 0; i < slots_->max_slots(); ++i) {
        if (!marked(c, i)) continue;
        const SlotRecord& s = slots_->slot(i);
        const uint64_t bytes = s.capacity.load(std::memory_order_relaxed);
        const uint64_t start = s.offset.load(std::memory_order_acquire);
        uint64_t end = 0;
        if (bytes == 0 || start >= pool_size_) {
            mark(c, i, false);
            continue;
        }
        if (__builtin_add_overflow(start, bytes, &end) || end > pool_size_) end = pool_size_;
        owned.emplace_back(start, end);
    }
    std::sort(owned.begin(), owned.end());
    c.header->count = 0;
    uint64_t cursor = 0;
    for (const auto& [start, end] : owned) {
        if (start > cursor) add_free(c, cursor, start);
        cursor = std::max(cursor, end);
    }
    if (cursor < pool_size_) add_free(c, cursor, pool_size_);
    uint64_t free_bytes = 0;
    for (uint32_t i = 0; i < c.header->count; ++i) free_bytes += c.ranges[i].length;
    c.header->used = pool_size_ - free_bytes;
    c.header->rebuilds += 1;
}

}  // namespace tavik
