// Stop points: the steps where a test stops a participant (in its own
// process, with SIGSTOP) to resume it after the others went on without it,
// or kills it there: inside a holding of a topic's migration lock (so that
// it can check that a holder resumed after losing its holding changes
// nothing shared), and at each step of a send, of a receive and of a
// subscriber's join (so that it can check that every message is received or
// counted once, whatever step a participant was held or killed at).
//
// Only a test installs a hook (set_stop_hook, from C++: nothing a program or
// its environment sets); without one, a stop point is a relaxed load of one
// word and a branch never taken: on paths that run once per migration,
// growth, takeover or join, and on a message's path at the steps of a send
// and of a receive, where that load is all it costs.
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
    // A sender of a ring that has taken its position, before it marks the
    // position's slot as its own.
    SendPositionClaimed,
    // A sender that marked the slot it writes (a ring position's, or that of
    // its channel to a subscriber), before it copies its message in.
    SendSlotMarked,
    // A receive that found a message at its position, before it copies it
    // out.
    ReceiveFound,
    // A subscriber that joins: once it has its place among the topic's
    // participants (its role counts), before it takes the position from
    // which it receives; and once it has taken that position, before it
    // moves the topic to the mode its counts call for.
    JoinPlaceTaken,
    JoinPositionTaken,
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
