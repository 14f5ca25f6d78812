// SlotTable: the slot protocol of a tensor pool, over a mapped header and
// slot table (a pool file, or any shared mapping in tests).
//
// A free slot is claimed by one compare-and-swap of its owner word, from
// none (or from a claimant that died before it marked the slot allocated) to
// the claiming process: whoever wins it has the slot, whatever happened to
// any lock meanwhile, and a claimant killed at any instruction leaves either
// a free slot or one allocated to a dead owner, which the reclaim takes back.
// A shared bitmap of hints says which slots are likely free, so that a claim
// tries those first; a hint is only a hint (the claim checks the record),
// and a hint lost by a process killed between its two steps is worked out
// again from the records when no hinted slot can be claimed. Reference counts
// change only by compare-and-swap while they are not 0, so exactly one holder
// sees a count go from 1 to 0.
//
// A slot leaves the allocated state exactly once per allocation: through the
// holder that drops the last reference or through a reclaim. The holder takes
// the release inside the reference change that dropped the count
// (claim_release), where no reclaim can decide, by making itself the slot's
// owner; a reclaim likewise makes itself the owner once it has decided. The
// slot stays allocated while its region is cleared and given back, so a
// releaser or reclaimer that dies meanwhile leaves a slot of a dead owner,
// which the next reclaim takes back like any other. A slot is reclaimed only
// when no live process references it (ReclaimHooks), which then also gets its
// region back; without hooks the region is not given back. Whether the
// slot's owner must be dead too is the caller's choice (ReclaimScope). Some
// references are kept for a topic's receivers (counted in the slot's `kept`
// while it is allocated): a slot holding one is taken back only when the
// caller says the pool needs its room, whoever else holds it, and one holding
// no other reference gives way to a new allocation that finds no room, its
// keepers live or not (take_kept). An owner is
// named by its process word and judged as the caller's probe judges it (an
// owner in another pid namespace by its life byte: PoolProcesses).
//
// Reference changes and generation changes of one slot exclude each other
// through the slot's guard word. A reference change (retain, copy, release)
// enters the guard, checks the generation, changes the count and leaves; a
// publish or a reclaim locks the guard around its generation change and its
// count store. A change that finds the guard locked waits for it to open and
// then checks the generation: a publish (the slot was free) or a reclaim that
// took the slot has moved it, and the change is refused; a reclaim that found
// the slot still held (a holder's retain never meets one that takes it) has
// left it as it was, and the change goes ahead. A lock is taken before the
// changes in flight have drained, so a steady stream of changes cannot keep
// it away, and a change still counted after a bounded wait is taken for one
// of a process that died inside it. That one may merely be stopped: so the
// count itself changes only together with a check of the generation the
// change was made for (one compare-and-swap of the pair, add_ref, drop_ref),
// and a release claims the slot only from the owner its change saw
// (claim_release). A change that goes on after its slot was published or
// reclaimed anew then changes nothing: it can neither raise nor lower the
// count of a later allocation, nor take its slot.
//
// The lock is its holder's word of the guard holders table: a locker writes
// its process word there (pool_process, see PoolProcesses) by compare-and-
// swap, then sets the guard's locked bit; the holder clears the bit, then the
// word. So the process holding a locked guard is always named, with its pid
// namespace, and its place is taken only by a compare-and-swap of the word it
// was judged by. Whoever waits on the lock waits while its holder lives,
// however long it is kept from running (up to a bound only a stopped process
// reaches, after which the waiter gives up without taking anything; a
// reclaim passes such a slot over at once, and an allocation takes another
// free slot), and lifts the lock of a holder that died at once: exactly one
// locker takes its place. A holder in another pid namespace is judged by its
// life byte, never by its pid. A wait that lasts gives up the interpreter
// lock meanwhile (sys::LongWait). Changes in flight are counted without a
// name, so a count that stays after the holder's bounded wait is taken for
// that of a process that died inside its change, and goes (one that was only
// stopped there changes nothing when it goes on, see above).
#pragma once

#include <cstdint>
#include <optional>

#include "memory/pool_layout.hpp"
#include "memory/pool_processes.hpp"
#include "memory/tensor.hpp"

namespace tavik {

// What a reclaim asks of the pool it runs in.
class ReclaimHooks {
public:
    virtual ~ReclaimHooks() = default;
    // Whether a live process (this one included) still holds a reference to
    // the slot: then it is not reclaimed.
    virtual bool referenced(uint32_t slot) const noexcept = 0;
    // The process reclaiming (its process word): the slot's owner from the
    // decision until it is free.
    virtual uint64_t reclaimer() const noexcept = 0;
    // Frees the slot, whose references are void already: its region is
    // cleared and given back, and the slot unclaimed (under the pool's region
    // index lock). A slot that cannot be freed now stays allocated to an
    // owner that counts as dead, for a later reclaim.
    virtual void free_slot(uint32_t slot) noexcept = 0;
};

// How long, in seconds, a reference change or a publish waits for a slot
// that a live process keeps locked before it gives up.
inline constexpr int kLiveHolderWaitSeconds = 3;

// A slot, and the count of keeps (PoolHeader::keeps) its newest reference
// kept for topic receivers was taken at.
struct KeptSlot {
    uint32_t slot = kNoSlot;
    uint32_t at = 0;
};

class SlotTable {
public:
    SlotTable() = default;
    // `holders`: the guard holders table (max_slots words); `hints`: the
    // free-slot hints ((max_slots + 63) / 64 words). `processes` names this
    // process and judges a guard's holder and a claimant, another user's
    // process counting as alive (null: by pid alone, every process word taken
    // for one of this namespace); it outlives the table.
    SlotTable(PoolHeader* header, SlotRecord* slots, uint32_t max_slots, std::atomic<uint64_t>* holders,
              std::atomic<uint64_t>* hints, const PoolProcesses* processes = nullptr) noexcept;

    // Writes a fresh header, slot table and hints (every slot free); the
    // magic is stored last. Every generation starts at `instance` (see
    // PoolHeader::instance).
    void initialise(const TensorPoolConfig& config, uint32_t pool_id, uint64_t instance) noexcept;

    PoolHeader& header() const noexcept { return *header_; }
    SlotRecord& slot(uint32_t i) const noexcept { return slots_[i]; }
    uint32_t max_slots() const noexcept { return max_slots_; }

    // Claims slot `i` for process `me` (not 0) when it is free: its owner
    // none, or a claimant that `alive` judges ended. True when this call
    // claimed it: state 1, refcount 0, nothing kept, owner `me`.
    bool claim(uint32_t i, uint64_t me, ProcessProbe alive) noexcept;
    // The highest slot below `below` whose hint says it is free (kNoSlot:
    // none).
    uint32_t next_hinted(uint32_t below) const noexcept;
    // The hints worked out anew from the records: every slot a claim could
    // take is hinted.
    void restore_hints(ProcessProbe alive) noexcept;
    // Gives back a slot claimed by this process that owns no region (one
    // whose region is back in the free space, or never left it): state 0,
    // owner 0, hinted. Its capacity is left as it is.
    void unclaim(uint32_t i) noexcept;

    // Which slots a reclaim takes back.
    enum class ReclaimScope {
        // Slots whose owner `alive` judges dead and that no live holder
        // references.
        DeadOwners,
        // Those, and every published slot of a live owner that no live
        // holder references: its references all belong to dead processes.
        Unreferenced,
    };
    // Frees the slots of `scope`: under the locked guard the reclaimer
    // becomes the owner, the generation moves (+1) and the count goes to 0,
    // then the hooks free the slot (without hooks: unclaimed, its region not
    // given back). `hooks` is asked before and again once the
    // guard is locked (no reference change in flight or starting): a slot a
    // holder turned up for meanwhile stays. A slot a live owner has claimed
    // but not yet published, or is releasing (count 0), is never taken, nor,
    // unless `take_kept`, one with a kept reference. Returns the number of
    // slots reclaimed.
    // `wait_for_drain` false: a slot whose reference changes in flight do not
    // end within a short spin is passed over (see lock).
    uint32_t reclaim(ProcessProbe alive, ReclaimHooks* hooks, ReclaimScope scope, bool take_kept = false,
                     bool wait_for_drain = true) noexcept;
    uint32_t reclaim_dead_owners(ProcessProbe alive, ReclaimHooks* hooks = nullptr) noexcept {
        return reclaim(alive, hooks, ReclaimScope::DeadOwners);
    }

    // True when the descriptor names a slot of this table at its current
    // generation.
    bool names_current(const Tensor& t) const noexcept;
    // Adds one reference while the count is not 0 and the slot is at
    // `generation`; false when it was 0 or the generation moved.
    bool add_ref(uint32_t i, uint64_t generation) noexcept;
    // Takes one reference away while the count is not 0 and the slot is at
    // `generation`; true when this call took it from 1 to 0 (the caller then
    // frees the slot).
    bool drop_ref(uint32_t i, uint64_t generation) noexcept;
    // Called by the holder whose drop_ref returned true, inside the reference
    // change that made it: makes process `me` the owner of the still
    // allocated slot in place of `seen`, the owner the change read before
    // it dropped the count; the holder then releases the slot (and ends with
    // unclaim). False when a reclaim has taken the slot already.
    bool claim_release(uint32_t i, uint64_t me, uint64_t seen) noexcept;
    // Marks one more (keep) or one fewer (unkeep, never below 0) of an
    // allocated slot's references as kept for a topic's receivers. Called
    // inside a reference change, by a holder of the reference.
    void keep(uint32_t i) noexcept;
    void unkeep(uint32_t i) noexcept;
    // Whether a published slot has a kept reference.
    bool kept(uint32_t i) const noexcept;
    // Of the published slots whose every reference is kept for a topic's
    // receivers (no value and no receiver holds them), the one kept longest
    // (its newest keep the oldest; of two as old, the lower), after `after`
    // in that order (none: from the first); slot kNoSlot when there is none.
    // A snapshot: take_kept decides.
    KeptSlot kept_longest(KeptSlot after = KeptSlot{}) const noexcept;
    // Takes slot `i` from the receivers its references are kept for, when
    // every reference it has is still a kept one, for process `me`, which
    // frees it then (the pool needs its room): under the locked guard `me`
    // becomes the owner, the generation moves, the counts go to 0. False,
    // nothing changed, when it is not so, or its guard is not had at once.
    bool take_kept(uint32_t i, uint64_t me) noexcept;

    // The guard (see the top of this file). Enter and leave bracket one
    // reference change; enter waits while the slot is locked by a live
    // process, lifts the lock of a dead one, and fails, entering nothing,
    // only when a live holder keeps it for the whole bounded wait (a stopped
    // process): kLiveHolderWaitSeconds, or with `briefly` a few
    // milliseconds, and none at all for the holder a brief wait last gave up
    // on (a release, which gives back later what it cannot now). A leave
    // never takes the count of changes below 0.
    bool enter_refs(uint32_t i, bool briefly = false) noexcept;
    void leave_refs(uint32_t i) noexcept;
    // Locks the slot for a publish or a reclaim by process `me` (its process
    // word, not 0): from the moment the lock is held new changes wait, and
    // the changes in flight are waited for. Another live holder is waited for (Busy when it keeps
    // the lock for the whole bounded wait: nothing was taken); a dead one is
    // replaced (TookOver), as is a count of changes still in flight after the
    // bounded wait, which belongs to a process that died inside its change.
    // `wait_for_live` false: a slot another live process has locked is Busy
    // at once. `wait_for_drain` false: a slot whose changes in flight do not
    // end within a short spin is unlocked again and Busy (a change of a
    // process killed inside it stays counted until a locker that waits takes
    // the count over), so that a caller that must not wait on another process
    // (an allocation for a send) passes it over.
    enum class Lock { Held, TookOver, Busy };
    Lock lock(uint32_t i, uint64_t me, bool wait_for_live = true, bool wait_for_drain = true) noexcept;
    // Whether reference changes are in flight on slot `i` after a short spin.
    bool changes_in_flight(uint32_t i) const noexcept;
    // Whether a live process other than `me` holds slot `i` locked: a free
    // slot in that state is passed over by allocations.
    bool locked_by_other_live(uint32_t i, uint64_t me) const noexcept;
    void unlock(uint32_t i) noexcept;
    // The pid of the process holding slot `i` locked (0: none).
    uint32_t locker(uint32_t i) const noexcept;
    // Its process word (0: none).
    uint64_t holder_of(uint32_t i) const noexcept { return holders_[i].load(std::memory_order_acquire); }

private:
    bool holder_lives(uint64_t holder) const noexcept {
        return processes_->lives(holder, sys::PermissionDenied::CountsAlive);
    }
    // Lifts the lock of the dead holder `holder`: takes its place in this
    // process's name and lets go. True when this call lifted it.
    bool lift(uint32_t i, uint64_t holder) noexcept;

    PoolHeader* header_ = nullptr;
    SlotRecord* slots_ = nullptr;
    std::atomic<uint64_t>* holders_ = nullptr;
    uint32_t max_slots_ = 0;
    std::atomic<uint64_t>* hints_ = nullptr;
    const PoolProcesses* processes_ = nullptr;
    // The holder a brief wait of this process last gave up on (atomic_ref).
    uint64_t gave_up_on_ = 0;
};

// One reference change of one slot: check `entered()` before touching the
// count.
class RefWindow {
public:
    RefWindow(SlotTable& table, uint32_t i, bool briefly = false) noexcept
        : table_(table), i_(i), entered_(table.enter_refs(i, briefly)) {}
    ~RefWindow() {
        if (entered_) table_.leave_refs(i_);
    }
    RefWindow(const RefWindow&) = delete;
    RefWindow& operator=(const RefWindow&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    SlotTable& table_;
    uint32_t i_;
    bool entered_;
};

}  // namespace tavik
