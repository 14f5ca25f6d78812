// A call's work that a fork() made on another thread finds between two of its
// steps.
//
// A thread that works on an object without the interpreter lock (a
// scheduler's run, which holds its core scheduler for the whole call) leaves
// a fork() child made meanwhile on another thread a copy of that object in
// whatever state the fork found it: halfway through a change of its tables,
// say. So the call holds a StepLock (a ForkSafeMutex) while its thread takes
// steps on the object (InSteps) and lets go of it wherever the thread waits
// (for time, for other threads) or hands over to code of the program (a
// node's callback, which may take the interpreter lock, may fork itself, or
// may run another call): BetweenSteps. A fork's preparation takes every
// ForkSafeMutex, so it waits for the thread to come between two steps (a
// step never waits for what the forking thread holds: the interpreter lock
// is taken between steps only), and the thread's next step waits for the
// fork to be over. The child then knows, from held_through_fork(), that its
// copy was taken between two steps; it was not only when some thread kept
// a lock past the fork's wait (two seconds), and the copy may then be torn.
//
// On the call's thread only. Calls nest (a callback between two steps of
// one runs another): BetweenSteps lets go of the innermost call's lock, and
// one made between steps already does nothing.
#pragma once

#include "sys/fork_safe.hpp"

namespace tavik::sys {

class StepLock {
public:
    StepLock() noexcept = default;
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;

    // In a fork() child (until the next fork): whether the fork found the
    // call's thread between two steps (or outside the call).
    bool held_through_fork() const noexcept { return mutex_.held_through_fork(); }

private:
    friend class InSteps;
    friend class BetweenSteps;
    ForkSafeMutex mutex_;
    bool held_ = false;          // by the call's thread
    StepLock* outer_ = nullptr;  // the call this one runs inside, on its thread
};

// While one lives, the calling thread takes steps of the call `lock` is
// for, the innermost of its thread.
class InSteps {
public:
    explicit InSteps(StepLock& lock) noexcept;
    ~InSteps();
    InSteps(const InSteps&) = delete;
    InSteps& operator=(const InSteps&) = delete;

private:
    StepLock& lock_;
};

// While one lives, the calling thread is between two steps of its innermost
// call (nothing when it runs none, or is between steps already).
class BetweenSteps {
public:
    BetweenSteps() noexcept;
    ~BetweenSteps();
    BetweenSteps(const BetweenSteps&) = delete;
    BetweenSteps& operator=(const BetweenSteps&) = delete;

private:
    StepLock* lock_;
};

}  // namespace tavik::sys
