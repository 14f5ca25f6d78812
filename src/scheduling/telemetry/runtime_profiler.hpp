// RuntimeProfiler: per-node tick statistics of a scheduler run (running mean,
// sample standard deviation, minimum, maximum, failures), shared by the
// scheduler's thread and every executor thread behind one lock.
//
// The scheduler's thread waits for the lock; executor threads use the try_
// forms, which skip the record when the lock is held rather than block.
// While disabled, recording does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "sys/fork_safe.hpp"

namespace tavik {

struct NodeStats {
    double avg_us = 0.0;
    double stddev_us = 0.0;
    uint64_t count = 0;
    double min_us = std::numeric_limits<double>::max();
    double max_us = 0.0;
    uint64_t failures = 0;
    double failure_rate = 0.0;
    double mean = 0.0;
    double m2 = 0.0;
};

class RuntimeProfiler {
public:
    using StatsMap = std::map<std::string, NodeStats, std::less<>>;

    explicit RuntimeProfiler(bool enabled = true) : enabled_(enabled) {}

    void set_enabled(bool on);
    bool enabled() const;

    void record(std::string_view node, std::chrono::nanoseconds d);
    void record_node_failure(std::string_view node);
    bool try_record(std::string_view node, std::chrono::nanoseconds d);
    bool try_record_node_failure(std::string_view node);

    // A copy of every node's statistics, in name order.
    StatsMap snapshot() const;
    // The largest tick count among the nodes (0 without any).
    uint64_t total_ticks() const;

private:
    void record_locked(std::string_view node, std::chrono::nanoseconds d);
    void failure_locked(std::string_view node);
    NodeStats& stats(std::string_view node);

    mutable sys::ForkSafeMutex mutex_;
    bool enabled_;
    StatsMap stats_;
};

}  // namespace tavik
