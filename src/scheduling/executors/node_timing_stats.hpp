// NodeTimingStats: the tick-time account a node's scheduler record keeps:
// count, a smoothed mean and deviation (jitter) in microseconds, longest and
// last tick, and the deadline-miss and budget-overrun counts.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tavik {

struct NodeTimingStats {
    uint64_t count = 0;
    double avg_us = 0.0;
    double jitter_us = 0.0;
    std::chrono::nanoseconds max{0};
    std::optional<std::chrono::nanoseconds> last;
    uint64_t deadline_misses = 0;
    uint64_t budget_overruns = 0;

    // The first sample sets the mean (jitter 0); later ones smooth with 0.1.
    void record(std::chrono::nanoseconds d) noexcept {
        if (d > max) max = d;
        last = d;
        const double x = static_cast<double>(d.count()) / 1000.0;
        if (count == 0) {
            avg_us = x;
            jitter_us = 0.0;
        } else {
            avg_us = 0.1 * x + 0.9 * avg_us;
            jitter_us = 0.9 * jitter_us + 0.1 * std::fabs(x - avg_us);
        }
        count += 1;
    }

    // The estimated 99th percentile in nanoseconds, from mean and jitter.
    double p99_ns() const noexcept { return (avg_us + jitter_us * 1.2533 * 2.33) * 1000.0; }
};

}  // namespace tavik
