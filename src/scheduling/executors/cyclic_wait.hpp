// CyclicWait: how a real-time chain thread waits for its next slot on an
// absolute deadline grid D, D + P, D + 2P, ... of the monotonic clock.
//
// Each wait moves D one period on; a cycle that finds D already past counts
// an overrun and jumps to the next future slot (no catch-up cycles). Then it
// sleeps with an absolute clock_nanosleep until a guard time G before D (only
// while at least 10 us remain) and spins the rest with a processor pause
// hint; in Spin mode it spins the whole way. The lateness of each wake
// (now - D) is accounted locally and added to process-wide totals at least
// once a second and when the thread ends; the wait also keeps its own counts
// since it was made, which its thread reports when it ends.
//
// Given the run's flag, a wait sleeps on it (RunFlag::sleep_until) and looks
// at it while it spins: a stop ends the wait at once, whatever the period
// and the mode, and that unfinished wait is not counted as a slot.
//
// All arithmetic on instants is done so that a past target never wraps: a
// target behind "now" means "no time left", never a huge remaining time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_flag.hpp"

namespace tavik {

enum class WaitMode : uint8_t { AbsoluteSleep = 0, PortableSleep = 1, Spin = 2 };

// "AbsoluteSleep", "PortableSleep", "Spin".
std::string_view wait_mode_name(WaitMode mode) noexcept;

inline constexpr uint64_t kDefaultSpinGuardNs = 20'000;
inline constexpr uint64_t kMinSleepNs = 10'000;

// The mode for a TAVIK_RT_WAIT value (nothing: unset or not UTF-8): Spin for
// exactly "spin", else AbsoluteSleep; `unrecognised` is set for a value that
// is neither "sleep" nor "spin".
struct WaitModeChoice {
    WaitMode mode = WaitMode::AbsoluteSleep;
    bool unrecognised = false;
};
WaitModeChoice wait_mode_from(std::optional<std::string_view> value) noexcept;

// The guard for a TAVIK_RT_SPIN_GUARD_US value: microseconds (an unsigned
// decimal, optional "+"), 20 us when unset or invalid, at most P / 16.
uint64_t spin_guard_ns(std::optional<std::string_view> value, uint64_t period_ns) noexcept;

// Grid step after a cycle: `deadline` is the slot just reached (D + P).
// When `now` is at or past it, the deadline moves to the first slot after
// `now` and the skipped slots are counted.
struct SlotStep {
    uint64_t deadline = 0;
    bool overrun = false;
    uint64_t skipped = 0;
};
SlotStep step_to_future_slot(uint64_t deadline, uint64_t period_ns, uint64_t now) noexcept;

// deadline - guard, or 0 when the guard is longer.
uint64_t sleep_target(uint64_t deadline, uint64_t guard_ns) noexcept;
// Whether at least 10 us remain before `target` (false when it has passed).
bool worth_sleeping(uint64_t target, uint64_t now) noexcept;

// Monotonic clock in nanoseconds (the clock clock_nanosleep sleeps on).
uint64_t monotonic_now_ns() noexcept;

struct CyclicWaitCounts {
    uint64_t slots = 0;
    uint64_t overruns = 0;
    uint64_t skipped = 0;
    uint64_t late_sum_ns = 0;
    uint64_t late_max_ns = 0;
    uint64_t spin_ns = 0;
};

class CyclicWait {
public:
    // The grid starts at `start_ns` (the first wait aims at start + P).
    CyclicWait(uint64_t period_ns, uint64_t guard_ns, WaitMode mode, uint64_t start_ns = monotonic_now_ns()) noexcept;

    // Waits for the next slot and returns the wake lateness in nanoseconds;
    // nothing when `running` (if given) is or becomes clear first.
    std::optional<uint64_t> wait(const RunFlag* running = nullptr) noexcept;

    // Adds the local counts to the process-wide totals and resets them.
    void flush(uint64_t now_ns = monotonic_now_ns()) noexcept;

    // Counts since the last flush.
    const CyclicWaitCounts& local() const noexcept { return counts_; }
    // Counts of every wait since the wait was made, flushed or not.
    CyclicWaitCounts since_start() const noexcept;
    uint64_t lateness_ns() const noexcept { return lateness_; }
    uint64_t period_ns() const noexcept { return period_; }
    uint64_t guard_ns() const noexcept { return guard_; }
    WaitMode mode() const noexcept { return mode_; }

private:
    uint64_t period_;
    uint64_t guard_;
    WaitMode mode_;
    uint64_t deadline_;
    uint64_t last_flush_;
    uint64_t lateness_ = 0;
    CyclicWaitCounts counts_;
    CyclicWaitCounts flushed_;  // what earlier flushes took out of counts_
};

// The process-wide totals of every chain thread's waits (never reset).
CyclicWaitCounts rt_wait_totals() noexcept;

}  // namespace tavik
