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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/mono_time.hpp"

namespace tavik {

class RunFlag {
public:
    explicit RunFlag(bool running = true) noexcept : word_(running ? 1 : 0) {}
    RunFlag(const RunFlag&) = delete;
    RunFlag& operator=(const RunFlag&) = delete;

    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return word_.load(order) != 0; }

    // Sets the flag, or clears it and wakes every thread in sleep_until.
    void store(bool running, std::memory_order order = std::memory_order_seq_cst) noexcept;

    // Sleeps until `deadline` on the monotonic clock, or until the flag is
    // cleared; returns at once when it is clear already or the deadline has
    // passed. True while the flag is still set.
    bool sleep_until(MonoInstant deadline) const noexcept;

private:
    // 1 while running, 0 once cleared; the futex word sleepers wait on.
    std::atomic<uint32_t> word_;
};

// The flag as the scheduler shares it with every thread of its runs.
using RunningFlag = std::shared_ptr<RunFlag>;

}  // namespace tavik
