/*
 * Turns rates into periods and keeps one node's grid of due slots. due() lays the grid at the
 * first look or after a rate change and otherwise compares `now` with the next slot, take() moves
 * the slot on once a due tick runs, and due_from() lays the grid with its first slot at `now`. All
 * of them share next_ and period_, and clamped_period sets the period for both due() and
 * due_from().
 */
#include "scheduling/executors/rate_grid.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// Caps at the int64 maximum instead of wrapping, so a slot near kLongestPeriod cannot become
// negative; `b` is taken as non-negative.
Nanos saturating_add(Nanos a, Nanos b) noexcept {
    const int64_t limit = std::numeric_limits<int64_t>::max();
    return b.count() > limit - a.count() ? Nanos(limit) : a + b;
}

}  // namespace

Nanos clamped_period(double rate_hz) noexcept {
    // The negated test is true for NaN as well as zero and negative rates.
    if (!(rate_hz > 0.0)) return Nanos(0);  // also NaN
    const double ns = std::round(1e9 / rate_hz);
    // Tiny rates give huge or infinite `ns`: 1e-12 Hz gives 1e21 ns, which clamps to
    // kLongestPeriod.
    if (!(ns < static_cast<double>(kLongestPeriod.count()))) return kLongestPeriod;
    // Rates above 2e9 Hz round to 0 ns and become 1 ns, so a period is never zero here.
    return ns < 1.0 ? Nanos(1) : Nanos(static_cast<int64_t>(ns));
}

std::optional<Nanos> loop_period_of_tick_rate(double rate_hz) noexcept {
    if (!std::isfinite(rate_hz) || !(rate_hz > 0.0)) return std::nullopt;
    // For 3 Hz, floor(333333.33) is 333333 µs; for 2 MHz it is 0 µs, which the last line raises to
    // kShortestLoopPeriod.
    const double us = std::floor(1'000'000.0 / rate_hz);
    if (!(us * 1000.0 < static_cast<double>(kLongestPeriod.count()))) return kLongestPeriod;
    const Nanos period = std::chrono::microseconds(static_cast<int64_t>(us));
    return period < kShortestLoopPeriod ? kShortestLoopPeriod : period;
}

bool RateGrid::due(Nanos now, double rate_hz, Nanos early) {
    const Nanos period = clamped_period(rate_hz);
    // With a zero period the grid is dropped, so the next positive rate lays a fresh one.
    if (period.count() == 0) {
        next_.reset();
        return true;
    }
    if (!next_ || period != period_) {
        period_ = period;
        next_ = saturating_add(now, period);
        return false;
    }
    return now >= *next_ - early;
}

void RateGrid::due_from(Nanos now, double rate_hz) noexcept {
    period_ = clamped_period(rate_hz);
    if (period_.count() == 0) {
        next_.reset();
        return;
    }
    next_ = now;
}

void RateGrid::take(Nanos now) {
    if (!next_) return;
    const Nanos slot = *next_;
    next_ = saturating_add(slot, period_);
    // For a period of 10 ms, a slot at 100 ms and `now` at 135 ms, `missed` is 3, so next_ is 100
    // + 30 + 10 = 140 ms, which keeps the phase.
    if (now > slot && now - slot >= period_) {
        // A stall of a whole period or more: on to the first slot after now.
        const int64_t missed = (now - slot) / period_;
        next_ = saturating_add(saturating_add(slot, period_ * missed), period_);
    }
}

}  // namespace tavik
