// Pause points: the steps at which a process writes inside a holding of a
// tensor pool's free space (RegionIndex) and inside a reference change of a
// slot (SlotTable), the steps of a fork at the open-files limit, and those of
// a pool file's making and opening, each named, and a hook called right after
// each of them.
//
// The hook exists for the tests alone: they stop a real process at one of
// these steps (raise(SIGSTOP) from the hook), let another take its holding
// over, then let it go on, and check that what it writes then changes
// nothing; or order one process's step between two of another's. Only test code sets it (there is no other way to reach it: no
// variable, argument or file does); unset, a step costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavik {

enum class PoolStep : uint8_t {
    // Taking a holding of the free space and a copy of it to write.
    HoldingTaken,    // the lock word names the new holding
    HolderNamed,     // the holder's process word is written
    CopyChosen,      // a copy of the free space looked free to take, not claimed yet
    CopyClaimed,     // a copy of the free space is this holding's to write
    CopyHeader,      // the copy's counts are those of the current copy
    CopySlots,       // its marks of the slots that own regions too
    CopyRanges,      // its free ranges too
    // Changes of the holding's copy.
    RangeCut,        // a free range gave up its start
    RangeMoved,      // the last free range moved into the place of one used up
    CountWritten,    // the count of free ranges
    RangeGrown,      // a free range took a freed region in
    RangeAdded,      // a freed region became a free range of its own
    SlotMarked,      // a slot's mark: it owns a region, or no longer does
    UsedWritten,     // the count of bytes in use
    // The region written into the record of the slot the holder claimed.
    OffsetWritten,
    CapacityWritten,
    // Ending the holding.
    Committed,       // the lock word names the holding's copy as the current one
    CopyLetGo,       // the copy is no longer the holding's to write
    // Inside a reference change of a slot: the change checked the generation.
    RefChecked,
    // Around a fork made at the open-files limit (no description could be
    // made for the child): the parent is about to look for the child's word
    // that it shows its references; the child said so and waits for the
    // parent's answer.
    ParentLooksForChild,
    ChildAwaitsParent,
    // A pool file's making and opening: its creator has made and sized it,
    // and not yet written its header; the pool registry found it could
    // neither open an existing file nor create one, and opens it once more.
    FileMade,
    OpenAgain,
};

using PoolStepHook = void (*)(PoolStep) noexcept;

// Set by tests only.
extern std::atomic<PoolStepHook> pool_step_hook;

inline void pause_point(PoolStep step) noexcept {
    if (PoolStepHook hook = pool_step_hook.load(std::memory_order_relaxed)) hook(step);
}

}  // namespace tavik
