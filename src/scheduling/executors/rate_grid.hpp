// RateGrid: when a node with a rate is next due. The due times lie on the
// node's own grid - each one period after the previous due time, not after
// the tick that took it - so the average rate is exact whatever the loop's
// own period, and a tick taken late by part of a period does not delay the
// ones after it. After a stall of a whole period or more the grid skips
// forward to its first slot after now (keeping its phase) instead of running
// the missed ticks in a burst.
//
// Times are nanoseconds on one axis chosen by the caller: the monotonic
// clock, or the scheduler's simulated clock in deterministic mode. A grid is
// laid at the first look, its first slot one period later, unless its owner
// lays it at once (due_from); a changed rate lays a new grid one period on.
#pragma once

#include <chrono>
#include <optional>

namespace tavik {

// The longest period a rate gets: about 31.7 years, so that adding a few of
// them to any instant of a process's life stays far below the 292 years that
// 64-bit nanoseconds hold. Rates below its inverse are clamped to it.
inline constexpr std::chrono::nanoseconds kLongestPeriod{1'000'000'000'000'000'000};

// 1/rate_hz seconds rounded to the nearest nanosecond, clamped to
// [1 ns, kLongestPeriod]; zero for a rate that is not a positive number
// (such a node is due at every look).
std::chrono::nanoseconds clamped_period(double rate_hz) noexcept;

// The shortest period the scheduler's loop runs at (1 MHz).
inline constexpr std::chrono::nanoseconds kShortestLoopPeriod{1'000};

// The loop period of a configured tick rate: whole microseconds of
// 1/rate_hz seconds, rounded down, clamped to [kShortestLoopPeriod,
// kLongestPeriod]; nothing for a rate that is not finite and positive.
std::optional<std::chrono::nanoseconds> loop_period_of_tick_rate(double rate_hz) noexcept;

class RateGrid {
public:
    using Nanos = std::chrono::nanoseconds;

    // Whether a tick is due at `now` for a node at `rate_hz`: `now` is at or
    // after the next slot less `early` (half a loop period, so that a loop
    // waking a hair before the slot does not postpone the tick a whole
    // cycle).
    bool due(Nanos now, double rate_hz, Nanos early);

    // The slot that made the node due is taken at `now`: the next slot is
    // one period on, or the first one after `now` after a stall.
    void take(Nanos now);

    // The next slot, if a grid is laid.
    std::optional<Nanos> next() const noexcept { return next_; }

    // Forgets the grid; the next look lays a new one.
    void reset() noexcept { next_.reset(); }

    // Lays the grid of `rate_hz` with its first slot at `now`: the node is
    // due at once (a node without a rate is due at every look anyway).
    void due_from(Nanos now, double rate_hz) noexcept;

private:
    std::optional<Nanos> next_;
    Nanos period_{0};
};

}  // namespace tavik
