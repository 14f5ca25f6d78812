/*
 * Keeps per-node NodeStats in a name-ordered map behind one mutex. The blocking and try_ entry
 * points only differ in how they take the lock; both delegate to the *_locked helpers, which check
 * enabled_ and reach the entry through stats(), which creates it on first use. snapshot and
 * total_ticks read the map under the same lock.
 */
#include "scheduling/telemetry/runtime_profiler.hpp"

#include <algorithm>
#include <cmath>

namespace tavik {

void RuntimeProfiler::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
}

bool RuntimeProfiler::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

// The caller must hold mutex_. The std::less<> lookup finds a name without building a string, and
// a string is only built to insert a new node.
NodeStats& RuntimeProfiler::stats(std::string_view node) {
    auto it = stats_.find(node);
    if (it == stats_.end()) it = stats_.emplace(std::string(node), NodeStats{}).first;
    return it->second;
}

// Welford's update in microseconds. For samples of 10 and 20 µs: mean 10 and m2 0 after the first;
// for the second, delta 10, mean 15, m2 += 10·5 = 50, so stddev is sqrt(50/1) ≈ 7.07.
void RuntimeProfiler::record_locked(std::string_view node, std::chrono::nanoseconds d) {
    if (!enabled_) return;
    const double x = static_cast<double>(d.count()) / 1e3;
    NodeStats& s = stats(node);
    s.count += 1;
    const double n = static_cast<double>(s.count);
    const double delta = x - s.mean;
    s.mean += delta / n;
    s.avg_us = s.mean;
    s.min_us = std::fmin(s.min_us, x);
    s.max_us = std::fmax(s.max_us, x);
    s.m2 += delta * (x - s.mean);
    // With a single sample n − 1 is zero, so stddev_us stays 0.
    if (s.count >= 2) s.stddev_us = std::sqrt(s.m2 / (n - 1.0));
}

void RuntimeProfiler::failure_locked(std::string_view node) {
    if (!enabled_) return;
    NodeStats& s = stats(node);
    s.failures += 1;
    // Failures are not ticks, so 3 ticks and 1 failure give 0.25, and a node with only failures
    // has rate 1.
    s.failure_rate = static_cast<double>(s.failures) / static_cast<double>(s.count + s.failures);
}

void RuntimeProfiler::record(std::string_view node, std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    record_locked(node, d);
}

void RuntimeProfiler::record_node_failure(std::string_view node) {
    std::lock_guard lock(mutex_);
    failure_locked(node);
}

bool RuntimeProfiler::try_record(std::string_view node, std::chrono::nanoseconds d) {
    // When the lock is busy the sample is dropped, not queued. While disabled this still returns
    // true, although nothing is recorded.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    record_locked(node, d);
    return true;
}

bool RuntimeProfiler::try_record_node_failure(std::string_view node) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    failure_locked(node);
    return true;
}

RuntimeProfiler::StatsMap RuntimeProfiler::snapshot() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

uint64_t RuntimeProfiler::total_ticks() const {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    // The maximum over nodes, not a sum.
    for (const auto& [name, s] : stats_) total = std::max(total, s.count);
    return total;
}

}  // namespace tavik
