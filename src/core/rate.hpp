// Rate: a drift-free fixed-rate sleeper for user loops.
//
// Each sleep waits until the next absolute deadline (reference + period), so a
// late iteration is caught up by a shorter next sleep; when more than one full
// period has been lost the schedule re-anchors to the present instead of
// bursting to catch up. A Rate belongs to one user and is not thread-safe.
#pragma once

#include <chrono>
#include <optional>

namespace tavik {

// The monotonic time source and relative sleep a Rate uses. The default reads
// CLOCK_MONOTONIC and sleeps with clock_nanosleep, resuming after signals;
// tests hand in a simulated one.
struct RateTime {
    using Nanos = std::chrono::nanoseconds;
    Nanos (*now)(void* ctx);
    void (*sleep_for)(void* ctx, Nanos d);
    void* ctx = nullptr;

    static RateTime monotonic();
};

class Rate {
public:
    using Nanos = std::chrono::nanoseconds;

    // `hz` must be greater than 0 and finite; anything else is a programming
    // error that stops the program. The period is 1/hz s rounded to the
    // nearest nanosecond.
    explicit Rate(double hz, RateTime time = RateTime::monotonic());

    // Waits for the end of the current period.
    void sleep();
    // Restarts the schedule from now; the measured period is kept.
    void reset();
    // True when at least one period has passed since the reference.
    bool is_late() const;
    // The achieved frequency: 1 / the smoothed interval between consecutive
    // sleep() returns (the target while nothing was measured); +inf when that
    // interval is 0.
    double actual_hz() const;
    double target_hz() const;
    // The period in seconds.
    double period() const;

    Nanos period_ns() const { return period_; }
    Nanos reference() const { return reference_; }
    std::optional<Nanos> measured() const { return measured_; }

private:
    Nanos now() const { return time_.now(time_.ctx); }

    RateTime time_;
    std::optional<Nanos> measured_;  // smoothed interval between sleep() returns
    std::optional<Nanos> last_return_;
    Nanos period_;
    Nanos reference_;
};

}  // namespace tavik
