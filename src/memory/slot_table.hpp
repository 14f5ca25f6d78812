// SlotTable: the lock-free slot protocol of a tensor pool, over a mapped
// header and slot table (a pool file, or any shared mapping in tests).
//
// Free slots form a stack threaded through the records' `next` fields; the
// head word carries a 32-bit tag bumped by every push and pop, so a pop whose
// snapshot is outdated fails its compare-and-swap even when the same index is
// back on top. Reference counts change only by compare-and-swap while they
// are not 0, so exactly one holder sees a count go from 1 to 0.
//
// A slot leaves the allocated state exactly once per allocation: through the
// holder that drops the last reference or through a dead-owner reclaim. The
// holder takes the release inside the reference change that dropped the count
// (claim_release), where no reclaim can decide, by making itself the slot's
// owner; the slot stays allocated while it clears the region and gives it
// back, so a releaser that dies meanwhile leaves a slot of a dead owner, which
// the reclaim takes back like any other. Only one of the two pushes the slot,
// so it is never on the stack twice. A slot is reclaimed only when no live
// process references it (ReclaimHooks), which then also gets its region back;
// without hooks the region stays with the slot. Whether the slot's owner must
// be dead too is the caller's choice (ReclaimScope). Some references are kept
// for a topic's receivers (counted in the slot's `next` while it is
// allocated): a slot holding one is taken back only when the caller says the
// pool needs its room, whoever else holds it.
//
// Reference changes and generation changes of one slot exclude each other
// through the slot's guard word. A reference change (retain, copy, release)
// enters the guard, checks the generation, changes the count and leaves; a
// publish or a reclaim locks the guard around its generation change and its
// count store. So a change whose generation check passed always lands on the
// count of that generation: it can neither raise nor lower the count of a
// later allocation of the slot. A change that finds the guard locked waits
// for it to open and then checks the generation: a publish (the slot was
// free) or a reclaim that took the slot has moved it, and the change is
// refused; a reclaim that found the slot still held (a holder's retain never
// meets one that takes it) has left it as it was, and the change goes ahead.
// A lock is taken before the changes in flight have drained, so a steady
// stream of changes cannot keep it away.
#pragma once

#include <cstdint>
#include <optional>

#include "memory/pool_layout.hpp"
#include "memory/tensor.hpp"

namespace tavik {

// What a dead-owner reclaim asks of the pool it runs in.
class ReclaimHooks {
public:
    virtual ~ReclaimHooks() = default;
    // Whether a live process (this one included) still holds a reference to
    // the slot: then it is not reclaimed (or, found only once the reclaim
    // holds the guard, its region is retired).
    virtual bool referenced(uint32_t slot) const noexcept = 0;
    // The slot's region goes back into use: its old bytes can be released.
    virtual void region_returned(uint32_t slot) noexcept = 0;
};

class SlotTable {
public:
    using LivenessProbe = bool (*)(uint32_t pid);

    SlotTable() = default;
    SlotTable(PoolHeader* header, SlotRecord* slots, uint32_t max_slots) noexcept
        : header_(header), slots_(slots), max_slots_(max_slots) {}

    // Writes a fresh header and slot table; the magic is stored last. Every
    // generation starts at `instance` (see PoolHeader::instance).
    void initialise(const TensorPoolConfig& config, uint32_t pool_id, uint64_t instance) noexcept;

    PoolHeader& header() const noexcept { return *header_; }
    SlotRecord& slot(uint32_t i) const noexcept { return slots_[i]; }
    uint32_t max_slots() const noexcept { return max_slots_; }

    // Outcome of a pop that found no usable head.
    enum class PopFailure { Empty, CorruptHead };
    struct Popped {
        std::optional<uint32_t> index;
        PopFailure failure = PopFailure::Empty;
        uint32_t corrupt_index = 0;
    };
    // Pops the top free slot and marks it claimed by `pid` (state 1, refcount 0).
    Popped pop_and_claim(uint32_t pid) noexcept;
    // Pushes slot `i`, whose state the caller has set to 0.
    void push(uint32_t i) noexcept;
    // Gives back a slot claimed by this process that never got published, or
    // ends a release it claimed: owner 0, state 0, pushed.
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
    // Frees the slots of `scope`: state 1 -> 0 by compare-and-swap, refcount
    // 0, owner 0, generation + 1, pushed. `hooks` is asked before and again
    // once the guard is locked (no reference change in flight or starting):
    // a slot a holder turned up for meanwhile stays. The hooks get its region
    // back; without hooks it stays with the slot. A slot a live owner has
    // claimed but not yet published, or is releasing (count 0), is never
    // taken, nor, unless `take_kept`, one with a kept reference. Returns the
    // number of slots reclaimed.
    uint32_t reclaim(LivenessProbe alive, ReclaimHooks* hooks, ReclaimScope scope, bool take_kept = false) noexcept;
    uint32_t reclaim_dead_owners(LivenessProbe alive, ReclaimHooks* hooks = nullptr) noexcept {
        return reclaim(alive, hooks, ReclaimScope::DeadOwners);
    }

    // True when the descriptor names a slot of this table at its current
    // generation.
    bool names_current(const Tensor& t) const noexcept;
    // Adds one reference while the count is not 0; false when it was 0.
    bool add_ref(uint32_t i) noexcept;
    // Takes one reference away while the count is not 0; true when this call
    // took it from 1 to 0 (the caller then frees the slot).
    bool drop_ref(uint32_t i) noexcept;
    // Called by the holder whose drop_ref returned true, inside the reference
    // change that made it: makes `pid` the owner of the still allocated slot,
    // which this holder then releases (and ends with unclaim). False when a
    // reclaim has taken the slot already.
    bool claim_release(uint32_t i, uint32_t pid) noexcept;
    // Marks one more (keep) or one fewer (unkeep, never below 0) of an
    // allocated slot's references as kept for a topic's receivers. Called
    // inside a reference change, by a holder of the reference.
    void keep(uint32_t i) noexcept;
    void unkeep(uint32_t i) noexcept;
    // Whether a published slot has a kept reference.
    bool kept(uint32_t i) const noexcept;

    // The guard (see the top of this file). Enter and leave bracket one
    // reference change; enter waits while the slot is locked, and fails,
    // entering nothing, only when a lock stays for seconds (its holder
    // died). A leave never takes the count of changes below 0.
    bool enter_refs(uint32_t i) noexcept;
    void leave_refs(uint32_t i) noexcept;
    // Locks the slot for a publish or a reclaim: from the moment the lock bit
    // is set new changes give up, and the changes in flight are waited for,
    // as is another holder of the lock. A change takes a few instructions, so
    // anything still in the way after the bounded wait belongs to a process
    // that died inside it; the guard is then taken over and true returned.
    bool lock(uint32_t i) noexcept;
    void unlock(uint32_t i) noexcept;

private:
    PoolHeader* header_ = nullptr;
    SlotRecord* slots_ = nullptr;
    uint32_t max_slots_ = 0;
};

// One reference change of one slot: check `entered()` before touching the
// count.
class RefWindow {
public:
    RefWindow(SlotTable& table, uint32_t i) noexcept : table_(table), i_(i), entered_(table.enter_refs(i)) {}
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
