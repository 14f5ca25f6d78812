// Stop points: the steps inside a holding of a topic's migration lock where
// a test stops the holder (in its own process, with SIGSTOP) to resume it
// after others took the holding over, so that it can check that a holder
// resumed after losing its holding changes nothing shared.
//
// Only a test installs a hook (set_stop_hook, from C++: nothing a program or
// its environment sets); without one, a stop point is a load and a branch on
// paths that run once per migration, growth or takeover, or once a broadcast
// sender has lost its claims of the head kClaimAttempts times in a row, never
// on a message's common path.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavik {

enum class StopPoint : uint8_t {
    // A holder that took the lock's byte, before it names itself.
    NameHolding,
    // A participant that took a holding over, before it moves the head
    // where the topic last left fan-out past what the holder could note.
    TakeOverExitHead,
    // ... and the time of the last change.
    TakeOverChangeTime,
    // A migration's commit, before each of its writes.
    CommitExitHead,
    CommitMode,
    CommitChangeTime,
    CommitEpoch,
    // A holder giving the lock back: its name, then the byte.
    ReleaseName,
    ReleaseByte,
    // A holder that changes the ring itself (a slot growth, a reset of
    // cursors no participant could have produced), before it says so.
    EnterCommitting,
    // A slot growth, before it publishes the new slot size, after it (before
    // it waits for the writers that claimed a position) and before it moves
    // the slots.
    GrowthSlotSize,
    GrowthWaitForWriters,
    GrowthMoveSlots,
    // ... and after each slot it moved.
    GrowthSlotMoved,
    // A reset of unreachable cursors, before it writes them.
    RecoveryCursors,
    // A broadcast sender that lost its claim of the head kClaimAttempts
    // times in a row, once it has taken its position at once.
    BroadcastPositionTaken,
};

using StopHook = void (*)(StopPoint) noexcept;

// The hook a test installed (null: none).
extern std::atomic<StopHook> g_stop_hook;

// Installs `hook` (null removes it). For tests only.
void set_stop_hook(StopHook hook) noexcept;

inline void stop_point(StopPoint p) noexcept {
    if (const StopHook hook = g_stop_hook.load(std::memory_order_relaxed)) [[unlikely]]
        hook(p);
}

}  // namespace tavik
