// NodeMetrics: the tick statistics of one node, kept inside its NodeInfo and
// returned by the scheduler's metrics listing (which fills `name` and
// `order`; NodeInfo leaves them empty).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tavik {

struct NodeMetrics {
    std::string name;
    uint64_t total_ticks = 0;       // ticks that ended, successful or failed
    uint64_t successful_ticks = 0;
    uint64_t failed_ticks = 0;
    double avg_tick_duration_ms = 0.0;  // running mean of successful ticks
    double max_tick_duration_ms = 0.0;
    double min_tick_duration_ms = std::numeric_limits<double>::max();  // while no tick succeeded
    double last_tick_duration_ms = 0.0;  // last tick that ended, either way
    uint64_t messages_sent = 0;      // messages its ticks placed in topics
    uint64_t messages_received = 0;  // messages its ticks took from topics
    uint64_t errors_count = 0;
    uint64_t warnings_count = 0;
    double uptime_seconds = 0.0;  // creation to the end of the last successful tick
    uint32_t order = 0;

    // Counts a successful tick that took `ms` milliseconds: the tick counts,
    // the shortest, longest, last and mean durations.
    void add_successful_tick(double ms) noexcept {
        const double before = static_cast<double>(successful_ticks);
        last_tick_duration_ms = ms;
        total_ticks += 1;
        successful_ticks += 1;
        if (ms < min_tick_duration_ms) min_tick_duration_ms = ms;
        if (ms > max_tick_duration_ms) max_tick_duration_ms = ms;
        avg_tick_duration_ms = (ms + avg_tick_duration_ms * before) / (before + 1.0);
    }
};

}  // namespace tavik
