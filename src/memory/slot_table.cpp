#include "memory/slot_table.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "sys/current_pid.hpp"
#include "sys/liveness.hpp"
#include "sys/long_wait.hpp"

namespace tavik {
namespace {

// How long the holder of a lock waits for the reference changes in flight
// before it takes their count over. Each is a handful of instructions; the
// bound is long enough that only a dead process, not a preempted thread of an
// overloaded machine, is still inside one by then.
constexpr auto kDrainWait = std::chrono::seconds(1);
// How long a change or a publish waits for a slot locked by a live process.
// A lock is held for a few stores after its own wait for the changes in
// flight (at most kDrainWait), so only a stopped process keeps it this long;
// the waiter then gives up rather than take a live holder's place. A holder
// that died is replaced at once. A reclaim does not wait at all: it passes
// the slot over.
constexpr auto kLiveHolderWait = std::chrono::seconds(kLiveHolderWaitSeconds);
// How long a brief wait (a release) waits for it: far longer than any
// holding of a process that runs.
constexpr auto kBriefWait = std::chrono::milliseconds(5);
constexpr unsigned kSpinsBeforeYield = 64;
// A wait past this many rounds naps instead of yielding: the holder it waits
// for may need the CPU, and each round asks whether the holder lives.
constexpr unsigned kRoundsBeforeNap = 1024;
constexpr auto kNap = std::chrono::microseconds(50);

void pause(unsigned round) noexcept {
    if (round < kRoundsBeforeNap) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(kNap);
    }
}

uint32_t changes(uint32_t guard) noexcept { return guard & kGuardChanges; }

// The slot's count and generation, changed as one: `count` and `generation`
// hold what the caller expects and, when the exchange fails, what was there.
bool exchange_count(SlotRecord& s, uint64_t& count, uint64_t& generation, uint64_t new_count) noexcept {
    static_assert(offsetof(SlotRecord, generation) == offsetof(SlotRecord, refcount) + 8);
    auto* pair = reinterpret_cast<unsigned __int128*>(&s.refcount);
    bool swapped = false;
#if defined(__x86_64__)
    const uint64_t same = generation;
    // Sequentially consistent, as every locked instruction of the machine.
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(swapped), "+m"(*pair), "+a"(count), "+d"(generation)
                 : "b"(new_count), "c"(same)
                 : "memory");
#else
    unsigned __int128 expected = (static_cast<unsigned __int128>(generation) << 64) | count;
    const unsigned __int128 desired = (expected & ~static_cast<unsigned __int128>(~uint64_t{0})) | new_count;
    swapped = __atomic_compare_exchange_n(pair, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    count = static_cast<uint64_t>(expected);
    generation = static_cast<uint64_t>(expected >> 64);
#endif
    return swapped;
}

constexpr uint64_t kHintBits = 64;

// The clock of a wait, read only once the wait has spun for a while.
class WaitClock {
public:
    explicit WaitClock(std::chrono::steady_clock::duration bound) noexcept : bound_(bound) {}
    bool expired() noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (start_ == std::chrono::steady_clock::time_point{}) start_ = now;
        return now - start_ >= bound_;
    }

private:
    std::chrono::steady_clock::duration bound_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace

namespace {

// Processes judged by pid alone (a table no other pid namespace shares).
class PidProcesses final : public PoolProcesses {
public:
    uint64_t self() const noexcept override {
        // No place: the start stamp in the high half.
        return pool_process(static_cast<uint32_t>(sys::current_pid()), 0, sys::own_start_stamp());
    }
    bool lives(uint64_t p, sys::PermissionDenied eperm) const noexcept override {
        return process_pid(p) != 0 && sys::is_process_alive(static_cast<pid_t>(process_pid(p)), process_tag(p), eperm);
    }
};

const PidProcesses kPidProcesses;

// Whether two process words name one process: a word names one process only.
bool same_process(uint64_t a, uint64_t b) noexcept { return a == b; }

}  // namespace

SlotTable::SlotTable(PoolHeader* header, SlotRecord* slots, uint32_t max_slots, std::atomic<uint64_t>* holders,
                     std::atomic<uint64_t>* hints, const PoolProcesses* processes) noexcept
    : header_(header),
      slots_(slots),
      holders_(holders),
      max_slots_(max_slots),
      hints_(hints),
      processes_(processes != nullptr ? processes : &kPidProcesses) {}

bool SlotTable::lift(uint32_t i, uint64_t holder) noexcept {
    // In this process's name, so that no other waiter judges the lock
    // abandoned meanwhile and no locker takes the word before the bit is
    // cleared.
    if (!holders_[i].compare_exchange_strong(holder, processes_->self(), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
        return false;
    unlock(i);
    return true;
}

uint32_t SlotTable::locker(uint32_t i) const noexcept {
    return process_pid(holders_[i].load(std::memory_order_acquire));
}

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
        s.kept.store(0, std::memory_order_release);
        s.kept_at.store(0, std::memory_order_relaxed);
        holders_[i].store(0, std::memory_order_release);
    }
    for (uint32_t w = 0; w * kHintBits < max_slots_; ++w) {
        const uint32_t bits = std::min<uint32_t>(max_slots_ - w * kHintBits, kHintBits);
        hints_[w].store(bits == kHintBits ? ~uint64_t{0} : (uint64_t{1} << bits) - 1, std::memory_order_release);
    }
    PoolHeader& h = *header_;
    h.pool_size = config.pool_size;
    h.version = kPoolVersion;
    h.pool_id = pool_id;
    h.max_slots = static_cast<uint32_t>(config.max_slots);
    h.slot_alignment = static_cast<uint32_t>(config.slot_alignment);
    h.keeps.store(0, std::memory_order_relaxed);
    h.unused = 0;
    for (uint8_t& b : h.reserved) b = 0;
    h.instance = instance;
    h.magic.store(kPoolMagic, std::memory_order_release);
}

bool SlotTable::claim(uint32_t i, uint64_t me, ProcessProbe alive) noexcept {
    SlotRecord& s = slots_[i];
    const uint64_t bit = uint64_t{1} << (i % kHintBits);
    if (s.state.load(std::memory_order_acquire) != kSlotFree) {
        // A hint left behind (one restore_hints set as the slot was being
        // claimed): it goes, unless the slot was given back meanwhile (its
        // hint is set after its owner is cleared, and this exchange of the
        // hint word is ordered after that one, or before it).
        hints_[i / kHintBits].fetch_and(~bit, std::memory_order_acq_rel);
        if (s.state.load(std::memory_order_acquire) == kSlotFree && s.owner.load(std::memory_order_acquire) == 0)
            hints_[i / kHintBits].fetch_or(bit, std::memory_order_acq_rel);
        return false;
    }
    uint64_t owner = s.owner.load(std::memory_order_acquire);
    // A free slot has no owner, but for an instant while it is claimed or
    // given back, and for good when its claimant died in between.
    if (owner != 0 && (owner == me || alive(owner))) return false;
    // The claim itself. An owner that is not 0 but for a slot that is free
    // changes only by a claim (a claimant marks the slot allocated before it
    // can be anything but free, and a releaser clears the owner last), so
    // winning the exchange means the slot was free throughout.
    if (!s.owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel, std::memory_order_acquire))
        return false;
    hints_[i / kHintBits].fetch_and(~bit, std::memory_order_acq_rel);
    s.kept.store(0, std::memory_order_release);
    // Pairs with the acquire loads of the state in the reclaim scan.
    s.state.store(kSlotAllocated, std::memory_order_release);
    return true;
}

uint32_t SlotTable::next_hinted(uint32_t below) const noexcept {
    if (below > max_slots_) below = max_slots_;
    while (below > 0) {
        const uint32_t top = below - 1;
        const uint32_t w = top / kHintBits;
        // The bits of word w up to and including `top`.
        const uint32_t upto = top % kHintBits;
        const uint64_t mask = upto == kHintBits - 1 ? ~uint64_t{0} : (uint64_t{1} << (upto + 1)) - 1;
        const uint64_t bits = hints_[w].load(std::memory_order_acquire) & mask;
        if (bits != 0) return w * kHintBits + (kHintBits - 1 - static_cast<uint32_t>(__builtin_clzll(bits)));
        below = w * kHintBits;
    }
    return kNoSlot;
}

void SlotTable::restore_hints(ProcessProbe alive) noexcept {
    for (uint32_t i = 0; i < max_slots_; ++i) {
        const SlotRecord& s = slots_[i];
        const uint64_t owner = s.owner.load(std::memory_order_acquire);
        if (s.state.load(std::memory_order_acquire) != kSlotFree || (owner != 0 && alive(owner))) continue;
        hints_[i / kHintBits].fetch_or(uint64_t{1} << (i % kHintBits), std::memory_order_acq_rel);
    }
}

void SlotTable::unclaim(uint32_t i) noexcept {
    SlotRecord& s = slots_[i];
    // Free before the owner goes: a slot is never allocated without an owner
    // (the reclaim leaves such a slot alone), and a slot with an owner is
    // claimed by nobody else. Pair with the acquire loads of the claims and
    // the reclaim scan.
    s.state.store(kSlotFree, std::memory_order_release);
    s.owner.store(0, std::memory_order_release);
    hints_[i / kHintBits].fetch_or(uint64_t{1} << (i % kHintBits), std::memory_order_acq_rel);
}

uint32_t SlotTable::reclaim(ProcessProbe alive, ReclaimHooks* hooks, ReclaimScope scope, bool take_kept,
                           bool wait_for_drain) noexcept {
    // Whether the slot stays whoever holds it: a live owner in the dead-owner
    // scope, a live owner that has claimed it but not yet published it or is
    // releasing it (count 0), and a kept reference unless the pool needs the
    // room.
    auto stays = [&](uint32_t i) {
        const SlotRecord& s = slots_[i];
        const uint64_t owner = s.owner.load(std::memory_order_acquire);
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
        // freeing the slot this instant; then the checks below fail). A slot
        // a live process has locked (a publish or another reclaim in
        // progress, or a process stopped holding it) is passed over at once,
        // for a later reclaim.
        const uint64_t me = hooks != nullptr ? hooks->reclaimer() : processes_->self();
        if (lock(i, me, false, wait_for_drain) == Lock::Busy) continue;
        // No change is in flight now and none can start: what shows now stays.
        // A holder that retained since the check above, an owner that
        // published the slot anew or a releaser that claimed it keeps it.
        if (s.state.load(std::memory_order_acquire) != kSlotAllocated || stays(i) ||
            (hooks != nullptr && hooks->referenced(i))) {
            unlock(i);
            continue;
        }
        // The slot is this reclaimer's from here on: one that dies before it
        // is free leaves a slot of a dead owner, whoever owned it before.
        // Pairs with the acquire loads of the owner in the scans.
        s.owner.store(me, std::memory_order_release);
        // The generation moves first, so every descriptor of the dead
        // allocation is refused from here on.
        s.generation.fetch_add(1, std::memory_order_acq_rel);
        // Pair with the acquire loads of try_retain, copies and the scans.
        s.refcount.store(0, std::memory_order_release);
        unlock(i);
        if (hooks != nullptr) {
            hooks->free_slot(i);
        } else {
            // Without hooks (a table without a free space: tests) the slot
            // is unclaimed and its region is not given back.
            unclaim(i);
        }
        ++reclaimed;
    }
    return reclaimed;
}

bool SlotTable::names_current(const Tensor& t) const noexcept {
    return t.slot_id < max_slots_ &&
           slots_[t.slot_id].generation.load(std::memory_order_acquire) == t.generation;
}

bool SlotTable::add_ref(uint32_t i, uint64_t generation) noexcept {
    SlotRecord& s = slots_[i];
    uint64_t count = s.refcount.load(std::memory_order_acquire);
    uint64_t at = generation;
    while (count != 0 && at == generation)
        if (exchange_count(s, count, at, count + 1)) return true;
    return false;
}

bool SlotTable::drop_ref(uint32_t i, uint64_t generation) noexcept {
    SlotRecord& s = slots_[i];
    uint64_t count = s.refcount.load(std::memory_order_acquire);
    uint64_t at = generation;
    while (count != 0 && at == generation)
        if (exchange_count(s, count, at, count - 1)) return count == 1;
    return false;
}

bool SlotTable::claim_release(uint32_t i, uint64_t me, uint64_t seen) noexcept {
    SlotRecord& s = slots_[i];
    // Inside the caller's reference change no reclaim holds the guard, and a
    // reclaim that locks it next finds this owner alive. A change that went
    // on after a reclaim took the guard over finds another owner there.
    if (s.state.load(std::memory_order_acquire) != kSlotAllocated) return false;
    // Pairs with the acquire loads of the owner in the reclaim.
    return s.owner.compare_exchange_strong(seen, me, std::memory_order_acq_rel, std::memory_order_acquire);
}

void SlotTable::keep(uint32_t i) noexcept {
    SlotRecord& s = slots_[i];
    s.kept.fetch_add(1, std::memory_order_acq_rel);
    s.kept_at.store(static_cast<uint32_t>(header_->keeps.fetch_add(1, std::memory_order_relaxed)),
                    std::memory_order_relaxed);
}

void SlotTable::unkeep(uint32_t i) noexcept {
    std::atomic<uint32_t>& k = slots_[i].kept;
    uint32_t cur = k.load(std::memory_order_acquire);
    while (cur != 0 && !k.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

bool SlotTable::kept(uint32_t i) const noexcept {
    // A slot claimed but not published has count 0 and keeps nothing.
    const SlotRecord& s = slots_[i];
    return s.refcount.load(std::memory_order_acquire) != 0 && s.kept.load(std::memory_order_acquire) != 0;
}

KeptSlot SlotTable::kept_longest(KeptSlot after) const noexcept {
    // Ages count back from the next keep, so the order holds across the
    // low half's wrap for references kept within 2^32 keeps of each other.
    const auto next = static_cast<uint32_t>(header_->keeps.load(std::memory_order_relaxed));
    // Whether `a` comes before `b`: kept longer, or as long and placed lower.
    const auto before = [next](KeptSlot a, KeptSlot b) {
        const uint32_t age_a = next - a.at;
        const uint32_t age_b = next - b.at;
        return age_a > age_b || (age_a == age_b && a.slot < b.slot);
    };
    KeptSlot best;
    for (uint32_t i = 0; i < max_slots_; ++i) {
        const SlotRecord& s = slots_[i];
        if (s.state.load(std::memory_order_acquire) != kSlotAllocated) continue;
        const uint32_t kept = s.kept.load(std::memory_order_acquire);
        if (kept == 0 || s.refcount.load(std::memory_order_acquire) != kept) continue;
        const KeptSlot here{i, s.kept_at.load(std::memory_order_relaxed)};
        if (after.slot != kNoSlot && !before(after, here)) continue;
        if (best.slot == kNoSlot || before(here, best)) best = here;
    }
    return best;
}

bool SlotTable::take_kept(uint32_t i, uint64_t me) noexcept {
    SlotRecord& s = slots_[i];
    // Never waits for another process: a slot whose guard another holds, or
    // whose reference changes do not end at once, is left for the next.
    if (lock(i, me, false, false) == Lock::Busy) return false;
    // No change is in flight now and none can start: a holder that retained
    // the value (a receiver, the sender's own value) keeps it.
    const uint32_t kept = s.kept.load(std::memory_order_acquire);
    if (s.state.load(std::memory_order_acquire) != kSlotAllocated || kept == 0 ||
        s.refcount.load(std::memory_order_acquire) != kept || s.owner.load(std::memory_order_acquire) == 0) {
        unlock(i);
        return false;
    }
    // As a reclaim takes a slot: it is the taker's from here on (one that
    // dies before it is free leaves a slot of a dead owner), and the
    // generation moves first, so every descriptor of the allocation, and the
    // keepers' own releases of their references, are refused from here on.
    s.owner.store(me, std::memory_order_release);
    s.generation.fetch_add(1, std::memory_order_acq_rel);
    s.kept.store(0, std::memory_order_release);
    s.refcount.store(0, std::memory_order_release);
    unlock(i);
    return true;
}

bool SlotTable::enter_refs(uint32_t i, bool briefly) noexcept {
    std::atomic<uint32_t>& g = slots_[i].guard;
    WaitClock clock(briefly ? std::chrono::steady_clock::duration(kBriefWait) : kLiveHolderWait);
    std::atomic_ref<uint64_t> gave_up_on(gave_up_on_);
    sys::LongWait wait;
    // Acquire pairs with the release of unlock: a change that enters after a
    // publish or reclaim sees its generation and count.
    uint32_t cur = g.load(std::memory_order_acquire);
    for (unsigned spins = 0;; ++spins) {
        const bool locked = (cur & kGuardLocked) != 0;
        // A locked slot is waited for without touching the count, so changes
        // that keep arriving never hold the lock's wait for the count to drain.
        if (!locked && changes(cur) < kGuardChanges) {
            if (g.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                // A holder that let go moves again.
                if (briefly && spins >= kSpinsBeforeYield) gave_up_on.store(0, std::memory_order_relaxed);
                return true;
            }
            continue;
        }
        if (spins >= kSpinsBeforeYield) {
            // The holder is named while the bit is set (see the top).
            const uint64_t holder = locked ? holders_[i].load(std::memory_order_acquire) : 0;
            if (locked && !holder_lives(holder)) {
                // Its holder died publishing or reclaiming the slot: the lock
                // is lifted. What it left half done shows in the generation
                // and the count, which the change checks.
                (void)lift(i, holder);
                cur = g.load(std::memory_order_acquire);
                continue;
            }
            // A live holder that does not let go (stopped).
            if (briefly && locked && holder == gave_up_on.load(std::memory_order_relaxed)) return false;
            if (clock.expired()) {
                if (briefly && locked) gave_up_on.store(holder, std::memory_order_relaxed);
                return false;
            }
            wait.waited();
            pause(spins);
        }
        cur = g.load(std::memory_order_acquire);
    }
}

void SlotTable::leave_refs(uint32_t i) noexcept {
    std::atomic<uint32_t>& g = slots_[i].guard;
    uint32_t cur = g.load(std::memory_order_relaxed);
    // Release pairs with the acquiring loads of lock: the change is complete
    // before the slot is locked.
    // A count already taken over by a lock is not taken below 0.
    while (changes(cur) != 0 &&
           !g.compare_exchange_weak(cur, cur - 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

bool SlotTable::locked_by_other_live(uint32_t i, uint64_t me) const noexcept {
    const uint64_t holder = holders_[i].load(std::memory_order_acquire);
    return holder != 0 && !same_process(holder, me) && holder_lives(holder);
}

bool SlotTable::changes_in_flight(uint32_t i) const noexcept {
    const std::atomic<uint32_t>& g = slots_[i].guard;
    for (unsigned spins = 0; spins < kSpinsBeforeYield; ++spins) {
        if (changes(g.load(std::memory_order_acquire)) == 0) return false;
        __builtin_ia32_pause();
    }
    return changes(g.load(std::memory_order_acquire)) != 0;
}

SlotTable::Lock SlotTable::lock(uint32_t i, uint64_t me, bool wait_for_live, bool wait_for_drain) noexcept {
    std::atomic<uint64_t>& word = holders_[i];
    if (me == 0) me = processes_->self();
    bool took_over = false;
    WaitClock clock(kLiveHolderWait);
    sys::LongWait wait;
    // Acquire pairs with the release store of unlock: the publish or reclaim
    // before this one is complete.
    uint64_t cur = word.load(std::memory_order_acquire);
    for (unsigned spins = 0;; ++spins) {
        if (cur == 0) {
            if (word.compare_exchange_weak(cur, me, std::memory_order_acq_rel, std::memory_order_acquire)) break;
            continue;
        }
        if (spins >= kSpinsBeforeYield) {
            // One waiter replaces a holder that died; a live one is waited for.
            if (!holder_lives(cur)) {
                if (word.compare_exchange_strong(cur, me, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    took_over = true;
                    break;
                }
                continue;
            }
            if (!wait_for_live || clock.expired()) return Lock::Busy;
            wait.waited();
            pause(spins);
        }
        cur = word.load(std::memory_order_acquire);
    }
    std::atomic<uint32_t>& g = slots_[i].guard;
    // Acquire pairs with the release of leave_refs: the changes that left are
    // complete. The bit is still set when the holder replaced died holding it.
    g.fetch_or(kGuardLocked, std::memory_order_acq_rel);
    // From here new changes wait; the changes in flight are waited for.
    WaitClock drain(kDrainWait);
    for (unsigned spins = 0;; ++spins) {
        if (changes(g.load(std::memory_order_acquire)) == 0) return took_over ? Lock::TookOver : Lock::Held;
        if (spins >= kSpinsBeforeYield) {
            if (!wait_for_drain) {
                unlock(i);
                return Lock::Busy;
            }
            if (drain.expired()) break;
            wait.waited();
            std::this_thread::yield();
        }
    }
    // Whatever is still counted belongs to a process that died inside its
    // change: the count goes (only this holder takes it).
    g.fetch_and(~kGuardChanges, std::memory_order_acq_rel);
    return Lock::TookOver;
}

void SlotTable::unlock(uint32_t i) noexcept {
    // The bit goes first: the next locker, which takes the word once it is
    // 0, sets the bit of its own lock. Pairs with the acquiring loads of
    // enter_refs and lock.
    slots_[i].guard.fetch_and(kGuardChanges, std::memory_order_release);
    holders_[i].store(0, std::memory_order_release);
}

}  // namespace tavik
