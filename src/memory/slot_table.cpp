#include "memory/slot_table.hpp"

#include <chrono>
#include <thread>

namespace tavik {
namespace {

// How long a lock waits for the reference changes in flight (and another
// lock holder) before it takes the guard over. Each is a handful of
// instructions; the bound is long enough that only a dead process, not a
// preempted thread of an overloaded machine, is still inside one by then.
constexpr auto kLockWait = std::chrono::seconds(1);
// How long a reference change waits for a locked slot to open. A lock is
// held for a handful of instructions after its own wait (at most kLockWait)
// for the changes in flight; only a holder that died keeps it longer.
constexpr auto kEnterWait = std::chrono::seconds(2);
constexpr unsigned kSpinsBeforeYield = 64;

}  // namespace

void SlotTable::initialise(const TensorPoolConfig& config, uint32_t pool_id, uint64_t instance) noexcept {
    // Every store below is ordered before the magic's release store, which
    // pairs with the acquire load of the magic by joiners.
    for (uint32_t i = 0; i < max_slots_; ++i) {
        SlotRecord& s = slots_[i];
        s.refcount.store(0, std::memory_order_release);
        s.state.store(kSlotFree, std::memory_order_release);
        s.guard.store(0, std::memory_order_release);
        s.generation.store(instance, std::memory_order_release);
        s.owner.store(0, std::memory_order_release);
        s.offset.store(0, std::memory_order_release);
        s.size.store(0, std::memory_order_release);
        s.capacity.store(0, std::memory_order_relaxed);
        s.next.store(i == 0 ? kNoSlot : i - 1, std::memory_order_release);
    }
    PoolHeader& h = *header_;
    h.pool_size = config.pool_size;
    h.version = kPoolVersion;
    h.pool_id = pool_id;
    h.max_slots = static_cast<uint32_t>(config.max_slots);
    h.slot_alignment = static_cast<uint32_t>(config.slot_alignment);
    for (uint8_t& b : h.reserved) b = 0;
    h.instance = instance;
    h.used_bytes.store(0, std::memory_order_release);
    h.free_head.store(make_head(0, max_slots_ == 0 ? kNoSlot : max_slots_ - 1), std::memory_order_release);
    h.magic.store(kPoolMagic, std::memory_order_release);
}

SlotTable::Popped SlotTable::pop_and_claim(uint32_t pid) noexcept {
    uint64_t head = header_->free_head.load(std::memory_order_acquire);
    // Bounded by contention only: each failed exchange means another process
    // pushed or popped, which makes progress.
    while (true) {
        const uint32_t idx = head_index(head);
        if (idx == kNoSlot) return {};
        if (idx >= max_slots_) return {std::nullopt, PopFailure::CorruptHead, idx};
        const uint32_t next = slots_[idx].next.load(std::memory_order_acquire);
        const uint64_t want = make_head(head_tag(head) + 1, next);
        if (header_->free_head.compare_exchange_weak(head, want, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
            SlotRecord& s = slots_[idx];
            // Off the stack, `next` counts kept references. A pop that read
            // it from an outdated snapshot fails its exchange (the tag moved).
            s.next.store(0, std::memory_order_release);
            // Pairs with the acquire loads of owner and state in the reclaim scan.
            s.owner.store(pid, std::memory_order_release);
            s.state.store(kSlotAllocated, std::memory_order_release);
            return {idx};
        }
    }
}

void SlotTable::push(uint32_t i) noexcept {
    uint64_t head = header_->free_head.load(std::memory_order_acquire);
    // Bounded by contention only, as in pop_and_claim.
    while (true) {
        // Pairs with the acquire load of `next` in pop_and_claim.
        slots_[i].next.store(head_index(head), std::memory_order_release);
        const uint64_t want = make_head(head_tag(head) + 1, i);
        if (header_->free_head.compare_exchange_weak(head, want, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
            return;
    }
}

void SlotTable::unclaim(uint32_t i) noexcept {
    SlotRecord& s = slots_[i];
    // Pair with the acquire loads of the reclaim scan.
    s.owner.store(0, std::memory_order_release);
    s.state.store(kSlotFree, std::memory_order_release);
    push(i);
}

uint32_t SlotTable::reclaim(LivenessProbe alive, ReclaimHooks* hooks, ReclaimScope scope, bool take_kept) noexcept {
    // Whether the slot stays whoever holds it: a live owner in the dead-owner
    // scope, a live owner that has claimed it but not yet published it or is
    // releasing it (count 0), and a kept reference unless the pool needs the
    // room.
    auto stays = [&](uint32_t i) {
        const SlotRecord& s = slots_[i];
        const uint32_t owner = s.owner.load(std::memory_order_acquire);
        if (owner == 0) return true;
        if (!take_kept && kept(i)) return true;
        if (!alive(owner)) return false;
        return scope == ReclaimScope::DeadOwners || s.refcount.load(std::memory_order_acquire) == 0;
    };
    uint32_t reclaimed = 0;
    for (uint32_t i = 0; i < max_slots_; ++i) {
        SlotRecord& s = slots_[i];
        if (s.state.load(std::memory_order_acquire) != kSlotAllocated) continue;
        if (stays(i)) continue;
        // A live holder still reads the allocation: it stays until it lets go.
        if (hooks != nullptr && hooks->referenced(i)) continue;
        // Waits for the reference changes in flight (a releaser may be
        // freeing the slot this instant; then the state check below fails)
        // and for a publish in progress.
        (void)lock(i);
        // No change is in flight now and none can start: what shows now stays.
        // A holder that retained since the check above, or an owner that
        // published the slot anew, keeps it.
        if (s.state.load(std::memory_order_acquire) != kSlotAllocated || stays(i) ||
            (hooks != nullptr && hooks->referenced(i))) {
            unlock(i);
            continue;
        }
        uint32_t expected = kSlotAllocated;
        if (!s.state.compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            unlock(i);
            continue;
        }
        // The generation moves first, so every descriptor of the dead
        // allocation is refused from here on.
        s.generation.fetch_add(1, std::memory_order_acq_rel);
        // Pair with the acquire loads of try_retain, copies and the scans.
        s.refcount.store(0, std::memory_order_release);
        s.owner.store(0, std::memory_order_release);
        // Without hooks the region stays with the slot, whose next
        // allocation gives it back.
        if (hooks != nullptr) hooks->region_returned(i);
        unlock(i);
        push(i);
        ++reclaimed;
    }
    return reclaimed;
}

bool SlotTable::names_current(const Tensor& t) const noexcept {
    return t.slot_id < max_slots_ &&
           slots_[t.slot_id].generation.load(std::memory_order_acquire) == t.generation;
}

bool SlotTable::add_ref(uint32_t i) noexcept {
    std::atomic<uint64_t>& rc = slots_[i].refcount;
    uint64_t cur = rc.load(std::memory_order_acquire);
    while (cur != 0)
        if (rc.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    return false;
}

bool SlotTable::drop_ref(uint32_t i) noexcept {
    std::atomic<uint64_t>& rc = slots_[i].refcount;
    uint64_t cur = rc.load(std::memory_order_acquire);
    while (cur != 0)
        if (rc.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return cur == 1;
    return false;
}

bool SlotTable::claim_release(uint32_t i, uint32_t pid) noexcept {
    SlotRecord& s = slots_[i];
    // Inside the caller's reference change no reclaim holds the guard, and a
    // reclaim that locks it next finds this owner alive.
    if (s.state.load(std::memory_order_acquire) != kSlotAllocated) return false;
    // Pairs with the acquire loads of the owner in the reclaim.
    s.owner.store(pid, std::memory_order_release);
    return true;
}

void SlotTable::keep(uint32_t i) noexcept { slots_[i].next.fetch_add(1, std::memory_order_acq_rel); }

void SlotTable::unkeep(uint32_t i) noexcept {
    std::atomic<uint32_t>& k = slots_[i].next;
    uint32_t cur = k.load(std::memory_order_acquire);
    while (cur != 0 && !k.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

bool SlotTable::kept(uint32_t i) const noexcept {
    // A slot claimed but not published has count 0 and keeps nothing.
    const SlotRecord& s = slots_[i];
    return s.refcount.load(std::memory_order_acquire) != 0 && s.next.load(std::memory_order_acquire) != 0;
}

bool SlotTable::enter_refs(uint32_t i) noexcept {
    std::atomic<uint32_t>& g = slots_[i].guard;
    std::chrono::steady_clock::time_point deadline{};
    for (unsigned spins = 0;; ++spins) {
        // A locked slot is waited for without touching the count, so changes
        // that keep arriving never hold the lock's wait for the count to drain.
        if ((g.load(std::memory_order_relaxed) & kGuardLocked) == 0) {
            // Acquire pairs with the release of unlock: a change that enters
            // after a publish or reclaim sees its generation and count.
            const uint32_t before = g.fetch_add(1, std::memory_order_acq_rel);
            if ((before & kGuardLocked) == 0) return true;
            leave_refs(i);
        }
        if (spins < kSpinsBeforeYield) continue;
        const auto now = std::chrono::steady_clock::now();
        if (deadline == std::chrono::steady_clock::time_point{}) {
            deadline = now + kEnterWait;
        } else if (now >= deadline) {
            return false;  // the lock's holder died holding it
        }
        std::this_thread::yield();
    }
}

void SlotTable::leave_refs(uint32_t i) noexcept {
    std::atomic<uint32_t>& g = slots_[i].guard;
    uint32_t cur = g.load(std::memory_order_relaxed);
    // Release pairs with the acquiring loads of lock: the change is complete
    // before the slot is locked.
    // A count already taken over by a publish is not taken below 0.
    while ((cur & ~kGuardLocked) != 0 &&
           !g.compare_exchange_weak(cur, cur - 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

bool SlotTable::lock(uint32_t i) noexcept {
    std::atomic<uint32_t>& g = slots_[i].guard;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    bool held = false;
    for (unsigned spins = 0;; ++spins) {
        // Acquire pairs with the release of leave_refs and unlock: the changes
        // and the publish or reclaim before this one are complete.
        if (!held) held = (g.fetch_or(kGuardLocked, std::memory_order_acq_rel) & kGuardLocked) == 0;
        if (held && (g.load(std::memory_order_acquire) & ~kGuardLocked) == 0) return false;
        if (spins >= kSpinsBeforeYield) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::yield();
        }
    }
    // Whatever still holds the guard died inside its change or its lock.
    g.exchange(kGuardLocked, std::memory_order_acq_rel);
    return true;
}

void SlotTable::unlock(uint32_t i) noexcept {
    // Pairs with the acquiring fetch-add of enter_refs.
    slots_[i].guard.fetch_and(~kGuardLocked, std::memory_order_release);
}

}  // namespace tavik
