// TensorPool operations: allocation, references, data access and statistics.
// Opening and creating the file is in tensor_pool_file.cpp.
#include "memory/tensor_pool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "memory/pause_points.hpp"
#include "sys/diag.hpp"
#include "sys/file_space.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

constexpr std::string_view kTarget = "tavik::memory::tensor_pool";
constexpr uint64_t kScanBusy = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kScanBatch = 16;
constexpr uint64_t kScanEvery = 64;

TavikError alloc_failed(std::string text) { return MemoryError::AllocationFailed{std::move(text)}; }

TavikError generation_changed() {
    return alloc_failed(
        "Generation changed during retain: slot was freed and reallocated within the refcount CAS window (stale "
        "descriptor)");
}

// Whether a reservation of pages failed for want of room in /dev/shm.
bool out_of_room(const TavikError& e) noexcept { return e.os_code() == ENOSPC || e.os_code() == EDQUOT; }

// Whether a claim found no free slot or no free range for the region (not a
// free space another process holds).
bool short_of_room(const TavikError& e) noexcept {
    const auto* memory = e.get_if<MemoryError>();
    return memory != nullptr && std::holds_alternative<MemoryError::PoolExhausted>(memory->v);
}

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Whether the bytes `t` names lie inside the region of `size` bytes at
// `offset` that a slot record gives its allocation.
bool region_encloses(uint64_t offset, uint64_t size, const Tensor& t) noexcept {
    uint64_t tensor_end = 0;
    uint64_t slot_end = 0;
    return !__builtin_add_overflow(t.offset, t.size, &tensor_end) && !__builtin_add_overflow(offset, size, &slot_end) &&
           t.offset >= offset && tensor_end <= slot_end;
}

}  // namespace

TensorPool::TensorPool(Parts parts)
    : path_(std::move(parts.path)),
      pool_size_(parts.pool_size),
      max_slots_(parts.max_slots),
      slot_alignment_(parts.slot_alignment),
      mapping_(std::move(parts.mapping)),
      data_offset_(parts.geometry.data_offset),
      life_table_(parts.geometry.life_table),
      file_(std::move(parts.file), path_),
      mapped_from_(sys::current_mark(file_.get())),
      holders_(file_, parts.max_slots),
      processes_(reinterpret_cast<std::atomic<uint32_t>*>(static_cast<uint8_t*>(mapping_.data()) +
                                                         parts.geometry.life_table),
                 &holders_),
      pool_id_(parts.pool_id),
      created_(parts.created) {
    auto* base = static_cast<uint8_t*>(mapping_.data());
    auto* header = reinterpret_cast<PoolHeader*>(base);
    backend_ = MmapBackend(pool_size_, slot_alignment_);
    table_ = SlotTable(header, reinterpret_cast<SlotRecord*>(base + kPoolHeaderBytes),
                       static_cast<uint32_t>(max_slots_),
                       reinterpret_cast<std::atomic<uint64_t>*>(base + parts.geometry.guard_holders),
                       reinterpret_cast<std::atomic<uint64_t>*>(base + parts.geometry.free_hints), &processes_);
    regions_ = RegionIndex(reinterpret_cast<RegionIndexHeader*>(base + parts.geometry.region_index),
                           base + parts.geometry.copies, parts.geometry, &table_, pool_size_, slot_alignment_);
    pages_ = PageMap(reinterpret_cast<std::atomic<uint64_t>*>(base + parts.geometry.page_map),
                     parts.geometry.page_map_words, data_offset_);
    join_forks();
}

TResult<Tensor> TensorPool::alloc(std::span<const uint64_t> shape, TensorDtype dtype, Device device) {
    if (device != MmapBackend::device()) {
        return err(alloc_failed(fmt::format(
            "device mismatch: requested {} but pool backend targets {} (backend: {}). Use a pool created with "
            "the matching backend, or pass Device::{}() to alloc().",
            device.to_string(), MmapBackend::device().to_string(), MmapBackend::name(),
            MmapBackend::device().is_cuda() ? "cuda" : "cpu")));
    }
    if (auto refused = refusal_here(false)) return err(std::move(*refused));
    if (!warned_.load(std::memory_order_relaxed)) check_exhaustion();

    // A descriptor holds eight dimensions; more would give one whose size
    // disagrees with its shape.
    if (shape.size() > kMaxTensorDims)
        return err(alloc_failed(
            fmt::format("Tensor has {} dimensions, but at most {} are supported", shape.size(), kMaxTensorDims)));
    // An empty value is refused the shapes no received descriptor may claim:
    // every use of it would then be refused as inconsistent.
    if (empty_claim_too_large(shape)) return err(alloc_failed(empty_claim_text(shape)));
    auto count = checked_product(shape);
    if (!count) return err(alloc_failed("Tensor shape too large: element count overflows u64"));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(*count, element_size(dtype), &bytes))
        return err(alloc_failed("Tensor too large: shape * element_size overflows u64"));
    uint64_t aligned = bytes;
    if (slot_alignment_ >= 2) {
        uint64_t bumped = 0;
        if (__builtin_add_overflow(bytes, slot_alignment_ - 1, &bumped))
            return err(alloc_failed(
                fmt::format("allocation size {} overflows when aligned to {} bytes", bytes, slot_alignment_)));
        aligned = bumped - bumped % slot_alignment_;
    }

    const uint64_t me = processes_.self();
    give_back_deferred();
    reclaim_now_and_then();
    Claimed claimed;
    // Where the values kept for topic receivers give way to this allocation,
    // kept longest first (see make_way).
    KeptSlot gave;
    std::vector<OtherPool> others;
    int listed = 0;
    for (bool first = true;; first = false) {
        auto got = claim_slot(me, aligned);
        settle_orphans();
        if (!got) {
            // No free slot, or no free range that holds the region, once the
            // slots of ended processes and of ended senders' backlogs were
            // taken back: a value live senders keep gives way, and the
            // allocation tries again.
            if (short_of_room(got.error()) && aligned <= pool_size_ && make_way(gave, false, others, listed))
                continue;
            return err(std::move(got).error());
        }
        claimed = *got;
        auto reserved = reserve_region(claimed.offset, bytes);
        if (reserved) break;
        unclaim_slot(claimed.slot);
        settle_orphans();
        // No room in /dev/shm for its pages: the values kept for the
        // receivers of senders that ended, and those only ended processes
        // held, give their regions back first (a region takes the pages of
        // one given back again), then the pages freed values left with the
        // pools, then the values live senders keep, their pages given back
        // (make_way), and the allocation tries once more after each.
        if (!out_of_room(reserved.error())) return err(std::move(reserved).error());
        if (first && reclaim_unreferenced(true) != 0) continue;
        if (make_way(gave, true, others, listed)) continue;
        return err(no_pages(aligned, reserved.error()));
    }
    const uint32_t slot = claimed.slot;

    // Publish under the slot's guard, so no reference change that checked an
    // older generation lands on the new count: generation first, then the
    // size, owner, one reference, and the allocated state. These release
    // stores pair with the acquire loads of try_retain, the data accessors and
    // the scans.
    SlotRecord& s = table_.slot(slot);
    const SlotTable::Lock locked = table_.lock(slot, me);
    if (locked == SlotTable::Lock::Busy) {
        const uint32_t locker = table_.locker(slot);
        unclaim_slot(slot);
        settle_orphans();
        return err(slot_locked(slot, locker, "it could not be published"));
    }
    if (locked == SlotTable::Lock::TookOver)
        diag::log(diag::Level::Warning, kTarget,
                  "tensor pool {}: slot {} was left locked, or with a reference change in flight, by a process "
                  "that died; its guard was taken over",
                  pool_id_, slot);
    const uint64_t generation = s.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    s.size.store(bytes, std::memory_order_release);
    s.owner.store(me, std::memory_order_release);
    s.refcount.store(1, std::memory_order_release);
    s.state.store(kSlotAllocated, std::memory_order_release);
    // Shown as held before the guard opens: a reclaim waiting for it must
    // find the new allocation referenced.
    const bool shown = holders_.hold(slot, generation);
    table_.unlock(slot);
    Tensor made = Tensor::make(pool_id_, slot, generation, claimed.offset, shape, dtype, device);
    if (!shown) {
        // The program closed the description it was to be shown on, and none
        // could be opened again: given back, and refused.
        release_ref(made);
        return err(unshown());
    }
    return made;
}

TResult<TensorPool::Claimed> TensorPool::claim_slot(uint64_t me, uint64_t aligned) {
    RegionIndex::Room room;
    std::optional<uint32_t> slot;
    for (bool reclaimed = false;;) {
        slot = claim_usable(me);
        if (slot) {
            SlotRecord& s = table_.slot(*slot);
            if (aligned == 0) {
                // Nothing to place: the descriptor points at offset 0, and the
                // slot owns no region.
                s.offset.store(0, std::memory_order_release);
                s.capacity.store(0, std::memory_order_relaxed);
                return Claimed{*slot, 0};
            }
            const Placement placed = place(*slot, me, aligned, room);
            if (placed.kind == Placement::Kind::Placed) return Claimed{*slot, placed.offset};
            // The slot owns no region: it is simply free again.
            table_.unclaim(*slot);
            if (placed.kind == Placement::Kind::Busy) return err(index_busy(placed.holder));
        }
        // No free slot, or no free range holds the region: slots whose
        // references all belong to dead processes may give some back. Tried
        // again after the pass even when it took none itself: another process
        // may have been taking them back at the same time.
        if (reclaimed) break;
        // Slots left to a reclaim because the free space was held go back
        // only once it can be had: it is waited for as for a region (and a
        // holding that does not move taken over after its lease).
        if (regions_.orphans().load(std::memory_order_acquire) != 0 && regions_.held_elsewhere()) {
            auto lock = regions_.lock(me, ProcessProbe(processes_, sys::PermissionDenied::CountsAlive));
            if (!lock.held()) return err(index_busy(lock.holder()));
            if (lock.passed_over()) say_passed_over(lock.holder());
        }
        const uint32_t n = reclaim_unreferenced(true);
        if (n != 0) diag::log(diag::Level::Info, kTarget, "Reclaimed {} tensor slot(s) from dead process(es)", n);
        reclaimed = true;
    }
    if (!slot) return err(no_slot());
    return err(no_room(aligned, room));
}

std::optional<uint32_t> TensorPool::claim_usable(uint64_t me) noexcept {
    const ProcessProbe alive(processes_, sys::PermissionDenied::CountsAlive);
    // A free slot whose guard a live process keeps locked (one stopped in the
    // middle of a publish or a reclaim), or that counts a reference change
    // still in flight (left by a process killed inside it: the publish would
    // wait a second before it takes the count over), would hold the publish
    // up: it is passed over. Only a pool with no other free slot publishes
    // the first one passed for a change in flight, waiting.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t draining = kNoSlot;
        for (uint32_t i = table_.next_hinted(static_cast<uint32_t>(max_slots_)); i != kNoSlot;
             i = table_.next_hinted(i)) {
            if (table_.locked_by_other_live(i, me)) continue;
            if (table_.changes_in_flight(i)) {
                if (draining == kNoSlot) draining = i;
                continue;
            }
            if (table_.claim(i, me, alive)) return i;
        }
        if (draining != kNoSlot && table_.claim(draining, me, alive)) return draining;
        // Free slots whose hints were lost (a process killed between a
        // claim's steps) are hinted again, once.
        if (pass == 0) table_.restore_hints(alive);
    }
    return std::nullopt;
}

TensorPool::Placement TensorPool::place(uint32_t slot, uint64_t me, uint64_t aligned,
                                        RegionIndex::Room& room) noexcept {
    // Holdings taken from this thread while it was kept from running.
    constexpr int kMostLost = 3;
    for (int lost = 0; lost < kMostLost; ++lost) {
        auto lock = regions_.lock(me, ProcessProbe(processes_, sys::PermissionDenied::CountsAlive));
        if (!lock.held()) return Placement{Placement::Kind::Busy, 0, lock.holder()};
        if (lock.passed_over()) say_passed_over(lock.holder());
        const std::optional<uint64_t> offset = regions_.assign(slot, aligned);
        if (!offset) {
            room = regions_.room();
            return Placement{Placement::Kind::NoRoom};
        }
        if (lock.commit()) return Placement{Placement::Kind::Placed, *offset};
        // The holding was taken over meanwhile (this process was stopped for
        // a lease): none of it took effect, and the slot owns nothing.
        table_.slot(slot).capacity.store(0, std::memory_order_relaxed);
    }
    return Placement{Placement::Kind::Busy, 0, me};
}

void TensorPool::unclaim_slot(uint32_t slot) noexcept {
    if (regions_.owns_region(slot)) {
        // A release never waits for another process: the index is had at
        // once, or the slot is given back later.
        auto lock = regions_.lock(processes_.self(), ProcessProbe(processes_, sys::PermissionDenied::CountsAlive),
                                  RegionIndex::Wait::Briefly);
        if (lock.passed_over()) say_passed_over(lock.holder());
        if (!lock.held()) {
            leave_orphan(slot);
            return;
        }
        regions_.release(slot);
        if (!lock.commit()) {
            leave_orphan(slot);
            return;
        }
    }
    table_.slot(slot).capacity.store(0, std::memory_order_relaxed);
    table_.unclaim(slot);
}

void TensorPool::leave_orphan(uint32_t slot) noexcept {
    // Pairs with the acquire loads of the owner in the reclaim.
    table_.slot(slot).owner.store(kOrphanOwner, std::memory_order_release);
    // Counted after the owner is written: whoever takes the count back finds
    // the slot.
    regions_.orphans().fetch_add(1, std::memory_order_seq_cst);
}

void TensorPool::settle_orphans() noexcept {
    std::atomic<uint32_t>& orphans = regions_.orphans();
    // Every holding of the index is followed by this, and every slot left to
    // kOrphanOwner is counted before its leaver gets here: a holder that let
    // go finds the count of a slot left while it held, or the leaver finds
    // the index no longer held and takes the slot back itself. A holding of
    // another then is that holder's to settle once it lets go (the fence
    // orders the unlock or the count before the loads below).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    constexpr int kMostPasses = 4;
    for (int pass = 0; pass < kMostPasses && orphans.load(std::memory_order_seq_cst) != 0; ++pass) {
        if (regions_.held_elsewhere()) break;
        orphans.store(0, std::memory_order_seq_cst);
        // Slots it cannot take back now for want of the index are left again,
        // and counted again: tried again while the index is free. Those it
        // passes over (another process is changing their references this
        // instant) are counted once more here, for the next step of any
        // process.
        (void)take_back_orphans();
        const bool left_again = orphans.load(std::memory_order_seq_cst) != 0;
        uint32_t left = 0;
        for (uint32_t i = 0; i < max_slots_; ++i) {
            const SlotRecord& s = table_.slot(i);
            if (s.owner.load(std::memory_order_acquire) == kOrphanOwner &&
                s.state.load(std::memory_order_acquire) == kSlotAllocated)
                ++left;
        }
        uint32_t counted = orphans.load(std::memory_order_seq_cst);
        while (counted < left &&
               !orphans.compare_exchange_weak(counted, left, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!left_again) break;
    }
}

void TensorPool::say_passed_over(uint64_t holder) const noexcept {
    const std::string who = holder != 0 ? fmt::format("process {}", process_pid(holder)) : "a holder that never named itself";
    sys::eprint_line(fmt::format("[tavik] tensor pool {}: {} held its free space for over {} s without letting go "
                                 "(stopped?), so it was taken from it",
                                 pool_id_, who, RegionIndex::kLeaseSeconds));
}

TavikError TensorPool::no_slot() const {
    const PoolUsage u = usage();
    return MemoryError::PoolExhausted{fmt::format("No free tensor slots available: tensor pool {} has {} slot{}, held by "
                                                  "{}. Hint: {}",
                                                  pool_id_, max_slots_, max_slots_ == 1 ? "" : "s", u.held_by(),
                                                  u.hint(false, role()))};
}

TavikError TensorPool::no_room(uint64_t aligned, RegionIndex::Room room) const {
    if (aligned > pool_size_) {
        // The program sizes only the pools it reaches by id.
        const std::string_view hint =
            role() == PoolRole::Numbered
                ? "allocate it in a pool of its own with room for it (TensorPool(pool_id, size_mb, max_slots) with an "
                  "unused pool id)."
                : "this pool's size is fixed: hold such data in a Tensor of a pool of its own with room for it "
                  "(TensorPool(pool_id, size_mb, max_slots).alloc(...) with an unused pool id).";
        return MemoryError::PoolExhausted{fmt::format("tensor pool {} is full: need {} bytes, more than its {} bytes. "
                                                      "Hint: {}",
                                                      pool_id_, aligned, pool_size_, hint)};
    }
    const PoolUsage u = usage();
    if (room.free_bytes < aligned)
        return MemoryError::PoolExhausted{fmt::format(
            "tensor pool {} is full: need {} bytes, {} of {} free, the rest held by {}. Hint: {}", pool_id_, aligned,
            room.free_bytes, pool_size_, u.held_by(), u.hint(true, role()))};
    return MemoryError::PoolExhausted{fmt::format(
        "tensor pool {} is fragmented: need {} bytes, {} of {} free but the largest free range holds {}, the rest "
        "held by {}. Hint: {}",
        pool_id_, aligned, room.free_bytes, pool_size_, room.largest, u.held_by(), u.hint(true, role()))};
}

TavikError TensorPool::no_pages(uint64_t aligned, const TavikError& cause) const {
    const PoolUsage u = usage();
    const std::optional<uint64_t> room = sys::file_system_room(file_.get());
    const std::string free = room ? format_bytes(*room) : std::string("no room");
    const uint64_t kept = pages_.reserved_bytes();
    // What live processes hold: their values, the backlogs live senders
    // keep, the messages live senders spilled. Where they fill /dev/shm (at
    // least half of what it holds is theirs), letting go of them is what
    // makes the room, and the refusal names them; where other files fill it,
    // a value the program holds beside them is no cause, whatever its size.
    const uint64_t held = u.live.bytes + u.backlogs.bytes + u.unread.bytes;
    const uint64_t used = sys::file_system_used(file_.get()).value_or(0);
    if (held >= aligned && held >= used / 2)
        return MemoryError::PoolExhausted{fmt::format(
            "tensor pool {} cannot have the {} bytes it needs of /dev/shm, which has {} free: the pool holds {} of "
            "it, held by {}. Hint: {}",
            pool_id_, aligned, free, format_bytes(kept), u.held_by(), u.hint(true, role()))};
    // Other files fill /dev/shm: the file system's error, and what little
    // the pool holds besides.
    const auto* memory = cause.get_if<MemoryError>();
    const auto* failed = memory != nullptr ? std::get_if<MemoryError::AllocationFailed>(&memory->v) : nullptr;
    const uint64_t slots = u.live.slots + u.backlogs.slots + u.left.slots + u.unread.slots + u.stranded.slots +
                           u.ended.slots + u.busy.slots;
    if (failed == nullptr || slots == 0) return cause;
    return MemoryError::AllocationFailed{fmt::format("{}. The pool holds {} of /dev/shm ({} free), held by {}",
                                                     failed->reason, format_bytes(kept), free, u.held_by()),
                                         cause.os_code()};
}

TavikError TensorPool::slot_locked(uint32_t slot, uint32_t locker, std::string_view outcome) const {
    return alloc_failed(fmt::format(
        "tensor pool {}: slot {} has been locked by process {} for over {} s; that process lives but does not let "
        "go (stopped?), so {}: try again",
        pool_id_, slot, locker, kLiveHolderWaitSeconds, outcome));
}

TavikError TensorPool::index_busy(uint64_t holder) const {
    // A holding taken over from a stopped holder may be stopped in turn
    // before its new holder has named itself: then no process is named.
    const uint32_t pid = process_pid(holder);
    if (pid == 0)
        return alloc_failed(fmt::format(
            "tensor pool {}: its free space is held, and not let go, by a holder that has not named itself "
            "(stopped?), so this allocation was given up; try again",
            pool_id_));
    return alloc_failed(fmt::format(
        "tensor pool {}: process {} holds its free space and does not let go (stopped?), so this allocation was "
        "given up; try again",
        pool_id_, pid));
}

TResult<void> TensorPool::try_retain(const Tensor& t) {
    if (t.pool_id != pool_id_)
        return err(alloc_failed(
            fmt::format("Pool ID mismatch: tensor belongs to pool {}, this pool is {}", t.pool_id, pool_id_)));
    if (t.slot_id >= max_slots_)
        return err(alloc_failed(
            fmt::format("slot_id {} out of range (max_slots {}) — corrupt descriptor", t.slot_id, max_slots_)));
    if (auto refused = refusal_here(false)) return err(std::move(*refused));
    SlotRecord& s = table_.slot(t.slot_id);
    RefWindow window(table_, t.slot_id);
    const uint64_t g = s.generation.load(std::memory_order_acquire);
    if (g != t.generation) {
        // Generations of one instance of the file start at its instance and
        // only grow: any other is from a pool file that is gone.
        if (t.generation < table_.header().instance || t.generation > g)
            return err(alloc_failed(fmt::format(
                "Stale descriptor: tensor generation {} is from another instance of tensor pool {} (the file it "
                "was allocated in has been removed; slot {} is at generation {} here)",
                t.generation, pool_id_, t.slot_id, g)));
        return err(alloc_failed(fmt::format(
            "Generation mismatch on retain: tensor generation {} != slot generation {} (slot has been freed and "
            "reallocated — potential use-after-free)",
            t.generation, g)));
    }
    // A live process has kept the slot locked for the whole bounded wait.
    if (!window.entered()) return err(slot_locked(t.slot_id, table_.locker(t.slot_id), "no reference was taken"));
    // Read after the generation: a count of 0 here is a slot whose last
    // reference went before this retain looked, not during it.
    const uint64_t seen = s.refcount.load(std::memory_order_acquire);
    pause_point(PoolStep::RefChecked);
    // Shown as a holder inside the window: a dead-owner reclaim locks the
    // guard first, so it sees this holder once the window closes.
    if (!holders_.hold(t.slot_id, t.generation)) {
        holders_.release(t.slot_id, t.generation);
        return err(unshown());
    }
    if (!table_.add_ref(t.slot_id, t.generation)) {
        holders_.release(t.slot_id, t.generation);
        // Reference changes run side by side: another one may have released
        // the last reference since the look above. Only a takeover of the
        // guard moves the generation inside the window.
        if (s.generation.load(std::memory_order_acquire) != g) return err(generation_changed());
        if (seen != 0)
            return err(alloc_failed(
                "Slot freed during retain: generation matched but refcount dropped to 0 (concurrent release between "
                "generation check and refcount increment)"));
        return err(alloc_failed(fmt::format(
            "Slot freed during retain: slot {} of tensor pool {} held no reference when the retain began "
            "(generation {} matched, refcount 0): the tensor it held had already been released",
            t.slot_id, pool_id_, g)));
    }
    if (s.generation.load(std::memory_order_acquire) == g) return {};
    // Inside the window only a takeover of the guard can move the generation.
    // The increment then landed on the old allocation's count, which the
    // reclaim zeroes anyway; taking it back changes nothing once the
    // generation moved.
    (void)table_.drop_ref(t.slot_id, t.generation);
    holders_.release(t.slot_id, t.generation);
    return err(generation_changed());
}

void TensorPool::release_ref(const Tensor& t) noexcept { release_ref_as(t, false); }

void TensorPool::release_kept(const Tensor& t) noexcept { release_ref_as(t, true); }

void TensorPool::release_ref_as(const Tensor& t, bool kept) noexcept {
    if (t.pool_id != pool_id_ || t.slot_id >= max_slots_) return;
    give_back_deferred();
    if (!try_release(t, kept)) defer_release(t, kept);
    settle_orphans();
}

bool TensorPool::try_release(const Tensor& t, bool kept) noexcept {
    const uint64_t me = processes_.self();
    bool releasing = false;
    {
        // A release never waits for another process: a guard that a process
        // keeps locked (a stopped one, or a word no process wrote) has the
        // release made later.
        RefWindow window(table_, t.slot_id, true);
        if (!window.entered()) return false;
        // A reclaim voided the reference (or died voiding it): this handle
        // holds it no more. A stale descriptor of an older allocation changes
        // nothing. The release is taken inside the window, so no reclaim can
        // free the slot meanwhile.
        if (table_.names_current(t)) {
            pause_point(PoolStep::RefChecked);
            const uint64_t owner = table_.slot(t.slot_id).owner.load(std::memory_order_acquire);
            if (kept) table_.unkeep(t.slot_id);
            releasing = table_.drop_ref(t.slot_id, t.generation) && table_.claim_release(t.slot_id, me, owner);
        }
    }
    // The releaser still shows its hold while it releases: a reclaim that
    // cannot tell it alive (another user's process) finds the slot held.
    if (releasing) {
        return_slot(t.slot_id, t.generation);
    } else {
        holders_.release(t.slot_id, t.generation);
    }
    return true;
}

void TensorPool::defer_release(const Tensor& t, bool kept) noexcept {
    const uint64_t locker = table_.holder_of(t.slot_id);
    if (locker != 0 && deferred_named_.exchange(locker, std::memory_order_relaxed) != locker)
        sys::eprint_line(fmt::format("[tavik] tensor pool {}: slot {} is locked by process {}, which does not let go "
                                     "(stopped?); its references are given back once it does",
                                     pool_id_, t.slot_id, process_pid(locker)));
    std::lock_guard guard(deferred_mutex_);
    try {
        deferred_.push_back(Deferred{t, kept});
        deferred_count_.store(static_cast<uint32_t>(deferred_.size()), std::memory_order_release);
    } catch (...) {
        // Without room to keep it, the reference is left to the reclaim,
        // which takes it back once no live process shows it held.
        holders_.release(t.slot_id, t.generation);
    }
}

void TensorPool::give_back_deferred() noexcept {
    if (deferred_count_.load(std::memory_order_acquire) == 0) return;
    // One thread of the handle at a time; another's next call tries again.
    std::unique_lock guard(deferred_mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    // Those that still cannot be made stay, in their order.
    size_t kept = 0;
    for (size_t i = 0; i < deferred_.size(); ++i)
        if (!try_release(deferred_[i].tensor, deferred_[i].kept)) deferred_[kept++] = deferred_[i];
    deferred_.resize(kept);
    deferred_count_.store(static_cast<uint32_t>(kept), std::memory_order_release);
}

bool TensorPool::add_ref(const Tensor& t) noexcept { return add_ref_as(t, false); }

bool TensorPool::keep_ref(const Tensor& t) noexcept { return add_ref_as(t, true); }

bool TensorPool::add_ref_as(const Tensor& t, bool kept) noexcept {
    if (t.pool_id != pool_id_ || t.slot_id >= max_slots_ || refusal_here(false)) return false;
    RefWindow window(table_, t.slot_id);
    if (!window.entered() || !table_.names_current(t)) return false;
    if (!holders_.hold(t.slot_id, t.generation)) {
        holders_.release(t.slot_id, t.generation);
        return false;
    }
    if (table_.add_ref(t.slot_id, t.generation)) {
        if (table_.names_current(t)) {
            if (kept) table_.keep(t.slot_id);
            return true;
        }
        (void)table_.drop_ref(t.slot_id, t.generation);  // as in try_retain
    }
    holders_.release(t.slot_id, t.generation);
    return false;
}

bool TensorPool::holds(const Tensor& t) const noexcept {
    return t.pool_id == pool_id_ && table_.names_current(t) &&
           table_.slot(t.slot_id).refcount.load(std::memory_order_acquire) != 0;
}

bool TensorPool::within_allocation(const Tensor& t) const noexcept {
    if (t.pool_id != pool_id_ || t.slot_id >= max_slots_) return false;
    const SlotRecord& s = table_.slot(t.slot_id);
    const uint64_t g = s.generation.load(std::memory_order_acquire);
    const uint64_t offset = s.offset.load(std::memory_order_acquire);
    const uint64_t size = s.size.load(std::memory_order_acquire);
    // Read while the slot held the descriptor's allocation, or not judged.
    if (g != t.generation || s.generation.load(std::memory_order_acquire) != g) return true;
    return region_encloses(offset, size, t);
}

void TensorPool::disown(const Tensor& t) noexcept {
    if (t.pool_id == pool_id_) holders_.release(t.slot_id, t.generation);
}

void TensorPool::return_slot(uint32_t slot, uint64_t generation) noexcept {
    SlotRecord& s = table_.slot(slot);
    const uint64_t offset = s.offset.load(std::memory_order_acquire);
    const uint64_t size = s.size.load(std::memory_order_acquire);
    const uint64_t capacity = s.capacity.load(std::memory_order_relaxed);
    if (size != 0) {
        uint64_t end = 0;
        if (!__builtin_add_overflow(offset, size, &end) && end <= pool_size_ && size <= capacity) {
            clear_region(offset, size, capacity);
        } else {
            diag::log(diag::Level::Warning, kTarget,
                      "tensor pool {}: slot {} has out-of-range offset {} size {} (pool_size {}) — skipping the "
                      "free-scrub; pool metadata is corrupt",
                      pool_id_, slot, offset, size, pool_size_);
        }
    }
    // Still shown as held until the slot is free: a reclaim that cannot tell
    // this process alive (another user's) finds it held.
    unclaim_slot(slot);
    holders_.release(slot, generation);
}

uint8_t* TensorPool::data_ptr(const Tensor& t) const noexcept {
    if (t.pool_id != pool_id_ || mapping_.data() == nullptr) return nullptr;
    uint64_t end = 0;
    if (__builtin_add_overflow(t.offset, t.size, &end) || end > pool_size_) return nullptr;
    return static_cast<uint8_t*>(mapping_.data()) + data_offset_ + t.offset;
}

template <class Span>
TResult<Span> TensorPool::checked_slice(const Tensor& t, const char* what) const {
    const bool mut = std::is_same_v<Span, std::span<uint8_t>>;
    if (t.pool_id != pool_id_)
        return err(alloc_failed(fmt::format("pool_id mismatch in {}: tensor belongs to pool {}, this pool is {}",
                                            what, t.pool_id, pool_id_)));
    if (t.slot_id >= max_slots_)
        return err(alloc_failed(fmt::format("slot_id {} out of range — corrupt descriptor", t.slot_id)));
    if (auto refused = refusal_here(true)) return err(std::move(*refused));
    const SlotRecord& s = table_.slot(t.slot_id);
    const uint64_t g = s.generation.load(std::memory_order_acquire);
    if (g != t.generation)
        return err(alloc_failed(fmt::format(
            "generation mismatch in {}: descriptor generation {} != slot generation {} (slot was freed and "
            "reallocated — {})",
            what, t.generation, g, mut ? "stale descriptor" : "stale spill descriptor")));
    // A slot nobody holds any more (released, or claimed again and not yet
    // published) may have given its bytes to another allocation.
    if (s.refcount.load(std::memory_order_acquire) == 0)
        return err(alloc_failed(fmt::format(
            "slot {} was released in {}: its bytes may belong to another allocation now (stale descriptor)",
            t.slot_id, what)));
    const uint64_t so = s.offset.load(std::memory_order_acquire);
    const uint64_t ss = s.size.load(std::memory_order_acquire);
    if (s.generation.load(std::memory_order_acquire) != g || !region_encloses(so, ss, t))
        return err(alloc_failed(fmt::format(
            "descriptor/slot mismatch for slot {}: descriptor (offset {}, size {}) is not contained in slot "
            "records (offset {}, size {})",
            t.slot_id, t.offset, t.size, s.offset.load(std::memory_order_acquire),
            s.size.load(std::memory_order_acquire))));
    uint8_t* p = data_ptr(t);
    if (p == nullptr)
        return err(alloc_failed(fmt::format("null data pointer in {} for slot {} (backend={}, device={})", what,
                                            t.slot_id, MmapBackend::name(), MmapBackend::device().to_string())));
    return Span(p, t.size);
}

TResult<std::span<const uint8_t>> TensorPool::data_slice(const Tensor& t) const {
    return checked_slice<std::span<const uint8_t>>(t, "data_slice");
}

TResult<std::span<uint8_t>> TensorPool::data_slice_mut(const Tensor& t) const {
    return checked_slice<std::span<uint8_t>>(t, "data_slice_mut");
}

TensorPoolStats TensorPool::stats() const noexcept {
    TensorPoolStats st;
    for (uint32_t i = 0; i < max_slots_; ++i) {
        const SlotRecord& s = table_.slot(i);
        if (s.state.load(std::memory_order_acquire) == kSlotFree) continue;
        ++st.allocated_slots;
        st.total_refcount = saturating_add(st.total_refcount, s.refcount.load(std::memory_order_acquire));
    }
    st.pool_size = pool_size_;
    st.max_slots = max_slots_;
    st.used_bytes = regions_.used_bytes();
    st.free_bytes = st.used_bytes > pool_size_ ? 0 : pool_size_ - st.used_bytes;
    st.pool_id = pool_id_;
    return st;
}

TensorPool::Room TensorPool::room_now() const noexcept {
    const uint64_t used = std::min(regions_.used_bytes(), pool_size_);
    // Pages the regions in use hold, and those freed regions keep.
    const uint64_t kept = pages_.reserved_bytes();
    const uint64_t more = sys::file_system_room(file_.get()).value_or(UINT64_MAX);
    const uint64_t backed = kept > used ? kept - used : 0;
    const uint64_t free = std::min(pool_size_ - used, saturating_add(backed, more));
    return Room{free, used + free};
}

bool TensorPool::has_free_room(uint64_t slots, uint64_t bytes) const noexcept {
    const uint64_t used = regions_.used_bytes();
    if (used > pool_size_ || pool_size_ - used < bytes) return false;
    uint64_t free = 0;
    for (uint32_t i = 0; i < max_slots_ && free < slots; ++i)
        if (table_.slot(i).state.load(std::memory_order_relaxed) == kSlotFree) ++free;
    return free >= slots;
}

void TensorPool::scan_step() noexcept {
    const uint64_t c = scan_cursor_.exchange(kScanBusy, std::memory_order_acquire);
    if (c == kScanBusy) return;  // another thread holds the scan
    const uint64_t end = std::min(saturating_add(c, kScanBatch), max_slots_);
    uint64_t count = partial_slots_.load(std::memory_order_relaxed);
    uint64_t refs = partial_refs_.load(std::memory_order_relaxed);
    for (uint64_t i = c; i < end; ++i) {
        const SlotRecord& s = table_.slot(static_cast<uint32_t>(i));
        if (s.state.load(std::memory_order_acquire) == kSlotFree) continue;
        ++count;
        refs = saturating_add(refs, s.refcount.load(std::memory_order_acquire));
    }
    uint64_t next = c + kScanBatch;
    if (saturating_add(c, kScanBatch) >= max_slots_) {
        last_slots_.store(count, std::memory_order_relaxed);
        last_refs_.store(refs, std::memory_order_relaxed);
        count = refs = 0;
        next = 0;
    }
    partial_slots_.store(count, std::memory_order_relaxed);
    partial_refs_.store(refs, std::memory_order_relaxed);
    // Pairs with the acquire exchange of the next scanning thread.
    scan_cursor_.store(next, std::memory_order_release);
}

void TensorPool::check_exhaustion() noexcept {
    if (alloc_counter_.fetch_add(1, std::memory_order_relaxed) % kScanEvery != 0) return;
    scan_step();
    TensorPoolStats st;
    st.pool_size = pool_size_;
    st.max_slots = max_slots_;
    st.allocated_slots = last_slots_.load(std::memory_order_relaxed);
    st.total_refcount = last_refs_.load(std::memory_order_relaxed);
    st.used_bytes = regions_.used_bytes();
    st.free_bytes = st.used_bytes > pool_size_ ? 0 : pool_size_ - st.used_bytes;
    st.pool_id = pool_id_;
    const bool slots_high = max_slots_ > 0 && static_cast<double>(st.allocated_slots) /
                                                      static_cast<double>(max_slots_) > 0.8;
    const bool bytes_high =
        pool_size_ > 0 && static_cast<double>(st.used_bytes) / static_cast<double>(pool_size_) > 0.8;
    if (!(slots_high || bytes_high) || warned_.exchange(true, std::memory_order_relaxed)) return;
    // The scan's counts may be those of a pass not yet complete (none before
    // its first 4096 allocations): the warning counts the slots in use now,
    // and says what holds them.
    const PoolUsage u = usage();
    sys::eprint_line(fmt::format("[tavik::tensor_pool] WARNING: {}, held by {}\n  hint: {}", stats().summary(),
                                 u.held_by(), u.hint(!slots_high, role())));
}

}  // namespace tavik
