// The scheduling of a thread (its policy and priority, its niceness, its CPUs
// and its timer slack), and what the program's threads have, which every
// thread the runtime starts keeps so that a fork() child of it starts as the
// program's threads do.
//
// A new thread takes its scheduling from the thread that started it, and a
// fork() child's one thread takes it from the thread that forked. The
// runtime's threads change their own (a real-time chain takes SCHED_FIFO or
// SCHED_DEADLINE and its CPU, a compute worker a higher niceness), so a child
// a node forks in a tick on one of them would run its own work, and every
// thread it starts, as that executor's thread. So each thread the runtime
// starts (sys::OwnedThread) keeps, from its first instruction, what the
// program's threads have - what the thread that started it had, or, when
// that was itself a thread the runtime started, what that one keeps - and
// the fork step of a child forked on it gives the child's thread that back.
// A thread the runtime starts also begins with that scheduling, not with what
// the thread that started it made of its own (a run nested in a real-time
// tick starts its threads off that chain's policy and CPU). A thread of the
// program keeps nothing: what it set for itself is the program's own, and its
// fork children take it as in any program.
#pragma once

#include <sched.h>

namespace tavik::sys {

struct ThreadScheduling {
    int policy = SCHED_OTHER;  // as sched_getscheduler() gives it (SCHED_RESET_ON_FORK included)
    int priority = 0;          // the real-time priority (0 for the other policies)
    int nice = 0;
    unsigned long timer_slack = 0;  // nanoseconds; 0: not known
    bool cpus_known = false;
    cpu_set_t cpus{};
};

// The calling thread's scheduling.
ThreadScheduling this_thread_scheduling() noexcept;

// Gives the calling thread `s`, changing only what differs; what the kernel
// refuses (a lower niceness without the privilege to take it) stays as it
// is. System calls only: fit for the steps of a fork.
void take_thread_scheduling(const ThreadScheduling& s) noexcept;

// What the program's threads have, as the calling thread knows it: what it
// keeps when the runtime started it, else its own scheduling.
ThreadScheduling program_scheduling() noexcept;

// Keeps `s` as what the program's threads have, for the calling thread (a
// thread the runtime starts, before its body), and has every fork() child
// forked on it give its thread `s`.
void keep_program_scheduling(const ThreadScheduling& s) noexcept;

}  // namespace tavik::sys
