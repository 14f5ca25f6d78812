// RunFlag: a scheduler's running flag - the one switch that ends a run for
// its loop, every executor thread, signal handling and the Python layer -
// and the sleep every executor thread paces itself with.
//
// A thread that waits for its next slot sleeps in sleep_until: it wakes at
// its deadline or as soon as the flag is cleared, whichever comes first, so
// a stop never waits for a period to run out however long that period is.
// Clearing the flag (store(false)) wakes every such sleeper at once; the
// flag's word is the futex they sleep on, so a clear that comes between a
// sleeper's look at the flag and its sleep is not slept through.
//
// The flag reads and stores like an atomic boolean, with the memory order
// the caller names. Process-private: a forked child has a flag of its own.
//
// One flag serves a scheduler's every run: setting it after it was cleared
// starts a new run. The threads of one run hold that run's flag
// (for_current_run): it reads as the scheduler's flag while that run lasts,
// and cleared for good once the run has ended, whatever runs come after; so
// a thread a run left behind (a tick that had not returned when the run
// ended) never takes part in a later run, and clearing its flag ends its own
// run only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/mono_time.hpp"

namespace tavik {

class RunFlag {
public:
    explicit RunFlag(bool running = true) noexcept : word_(running ? 1 : 0) {}
    RunFlag(const RunFlag&) = delete;
    RunFlag& operator=(const RunFlag&) = delete;

    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept;

    // Sets the flag (a flag set already stays in its run; a cleared one
    // starts a new run), or clears it and wakes every thread in sleep_until.
    // A run's flag is never set again: setting it does nothing, and clearing
    // it clears the scheduler's flag only while that run lasts.
    void store(bool running, std::memory_order order = std::memory_order_seq_cst) noexcept;

    // Sleeps until `deadline` on the monotonic clock, or until the flag is
    // cleared; returns at once when it is clear already or the deadline has
    // passed. True while the flag is still set.
    bool sleep_until(MonoInstant deadline) const noexcept;

    // Whether a run's flag has seen a later run of its scheduler begin
    // (false for a scheduler's own flag).
    bool later_run_began() const noexcept;

    // The flag of the run `flag` is in now (cleared for good when `flag` is
    // clear now). It keeps `flag` alive.
    static std::shared_ptr<RunFlag> for_current_run(const std::shared_ptr<RunFlag>& flag);

private:
    RunFlag(std::shared_ptr<RunFlag> scheduler, uint32_t run_word) noexcept;
    // The word sleepers wait on: the scheduler's.
    std::atomic<uint32_t>& shared_word() const noexcept;
    // Whether this flag reads set when the scheduler's word is `w`.
    bool reads_set(uint32_t w) const noexcept;

    // A scheduler's flag: bit 0 set while running, the bits above it the
    // run's number (moved on when a cleared flag is set). The futex word
    // sleepers wait on. Unused by a run's flag.
    std::atomic<uint32_t> word_;
    // A run's flag: the scheduler's flag and its word during that run.
    std::shared_ptr<RunFlag> scheduler_;
    uint32_t run_word_ = 0;
};

// The flag as the scheduler shares it with every thread of its runs.
using RunningFlag = std::shared_ptr<RunFlag>;

// The run the calling thread's node callbacks belong to, while a RunScope
// names one: an executor thread names its run's own flag around a tick, and
// a thread its run left behind names a run that has ended while it gives its
// nodes back. A callback that ends the run (a KeyboardInterrupt in Python
// code) ends that run only; outside any scope it ends the scheduler's
// current run. Thread-local; scopes nest.
class RunScope {
public:
    explicit RunScope(RunFlag* run) noexcept;
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // The run the innermost scope names, or nullptr outside any scope.
    static RunFlag* current() noexcept;
    // A flag that reads cleared for ever: the run of nodes no run holds.
    static RunFlag* ended();

private:
    RunFlag* previous_;
};

// What tells a wait inside a node's tick that the tick's run is told to
// stop: the run's flag cleared (Ctrl+C, SIGTERM, stop(), a node's callback,
// the run's end), or, on the thread of the run's loop, which a tick holds
// until it returns, the run's time limit passed on its clock (the loop
// measures it on the same clock, and ends once the tick returns).
struct RunStop {
    const RunFlag* run = nullptr;  // null: no flag to read
    const Clock* clock = nullptr;  // with `limit`: the clock the limit runs on
    std::chrono::nanoseconds clock_start{0};  // the clock's elapsed() at the run's start
    std::optional<std::chrono::nanoseconds> limit;

    bool due() const noexcept;
};

// While one lives, the calling thread ticks a node of the run `stop` tells
// about (null: a tick of no run, a single cycle's). A wait that a run's stop
// should end (a blocking send) asks run_told_to_stop() between its slices,
// so a stop never waits for it to time out. Thread-local; scopes nest, and a
// stop of any enclosing run counts (the inner tick holds the outer one). A
// fork() child of a thread in a tick is in no run (the run is its parent's):
// the scopes it inherited tell it nothing.
class TickStopScope {
public:
    explicit TickStopScope(const RunStop* stop) noexcept;
    ~TickStopScope();
    TickStopScope(const TickStopScope&) = delete;
    TickStopScope& operator=(const TickStopScope&) = delete;

    // Whether a run the thread ticks a node of is told to stop.
    static bool run_told_to_stop() noexcept;

private:
    const RunStop* stop_;
    TickStopScope* previous_;
    uint64_t process_;  // the process it was made in (sys::process_token)
};

}  // namespace tavik
