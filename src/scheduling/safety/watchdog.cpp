/*
 * Keeps one watchdog per node name, with its current and base time-out and its last-feed time.
 * Feeds and the periodic check run under the shared lock and write only the atomic fields. add,
 * set_away, grade_only and scale change the other fields under the exclusive lock. check grades
 * each watchdog by how many time-outs have passed since its last feed.
 */
#include "scheduling/safety/watchdog.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace tavik {

void WatchdogTable::add(std::string_view name, std::chrono::nanoseconds timeout, uint64_t now_ns) {
    std::unique_lock lock(mutex_);
    auto it = dogs_.find(name);
    // Adding an existing name resets its time-out, scaling, feed time, expired flag and away mark,
    // which is how an away node is registered again. Its resting mark is left as it is.
    if (it == dogs_.end()) it = dogs_.try_emplace(std::string(name)).first;
    Watchdog& w = it->second;
    w.timeout = timeout;
    w.base_timeout = timeout;
    w.last_feed_ns.store(now_ns, std::memory_order_relaxed);
    w.expired.store(false, std::memory_order_relaxed);
    w.away = false;
}

void WatchdogTable::set_away(std::string_view name) {
    std::unique_lock lock(mutex_);
    if (auto it = dogs_.find(name); it != dogs_.end()) it->second.away = true;
}

void WatchdogTable::feed(std::string_view name, uint64_t now_ns) {
    std::shared_lock lock(mutex_);
    auto it = dogs_.find(name);
    // Feeding a name without a watchdog is ignored.
    if (it == dogs_.end()) return;
    // Relaxed: a feed carries no data; check() only compares times.
    it->second.last_feed_ns.store(now_ns, std::memory_order_relaxed);
    it->second.expired.store(false, std::memory_order_relaxed);
}

std::optional<std::chrono::nanoseconds> WatchdogTable::feed_after_tick(std::string_view name,
                                                                        std::chrono::nanoseconds d, uint64_t now_ns) {
    std::shared_lock lock(mutex_);
    auto it = dogs_.find(name);
    if (it == dogs_.end()) return std::nullopt;
    Watchdog& w = it->second;
    const std::chrono::nanoseconds timeout = w.timeout;
    // A tick that itself lasted more than 3 time-outs marks the watchdog expired and is not taken
    // as a feed: with a 10 ms time-out, a 35 ms tick returns 10 ms. The 128-bit product cannot
    // overflow.
    if (static_cast<__int128>(d.count()) > 3 * static_cast<__int128>(timeout.count())) {
        w.expired.store(true, std::memory_order_relaxed);
        return timeout;
    }
    w.last_feed_ns.store(now_ns, std::memory_order_relaxed);
    w.expired.store(false, std::memory_order_relaxed);
    return std::nullopt;
}

void WatchdogTable::feed_all(uint64_t now_ns) {
    std::shared_lock lock(mutex_);
    for (auto& [name, w] : dogs_) {
        // Away watchdogs keep their old feed time and expired flag, so they stay counted as
        // expired.
        if (w.away) continue;
        w.last_feed_ns.store(now_ns, std::memory_order_relaxed);
        w.expired.store(false, std::memory_order_relaxed);
    }
}

void WatchdogTable::grade_only(const std::optional<std::vector<std::string>>& names, uint64_t now_ns) {
    std::unique_lock lock(mutex_);
    for (auto& [name, w] : dogs_) {
        if (w.away) continue;
        // nullopt grades every watchdog that is not away. With a list, names outside it rest. A
        // watchdog leaving rest gets `now_ns` as a fresh feed, so its resting time does not count
        // as a hang.
        const bool rests = names && std::find(names->begin(), names->end(), name) == names->end();
        if (w.resting && !rests) w.last_feed_ns.store(now_ns, std::memory_order_relaxed);
        if (rests) w.expired.store(false, std::memory_order_relaxed);
        w.resting = rests;
    }
}

void WatchdogTable::scale(std::string_view name, double factor, uint64_t now_ns) {
    std::unique_lock lock(mutex_);
    auto it = dogs_.find(name);
    if (it == dogs_.end()) return;
    Watchdog& w = it->second;
    // A factor below 1 reads as 1, so scaling never goes below the base time-out.
    const double f = factor > 1.0 ? factor : 1.0;  // NaN reads as 1.0
    // Base 10 ms with factor 2.5 gives 25 ms. Products at or past 2^63 saturate, and a result that
    // rounds below the base is raised back to it.
    const double secs = static_cast<double>(w.base_timeout.count()) / 1e9 * f;
    const double ns = secs * 1e9;
    w.timeout = ns >= 9223372036854775807.0 ? std::chrono::nanoseconds::max()
                                            : std::chrono::nanoseconds(static_cast<int64_t>(ns));
    if (w.timeout < w.base_timeout) w.timeout = w.base_timeout;
    // Rescaling counts as a feed, so the new time-out runs from now.
    w.last_feed_ns.store(now_ns, std::memory_order_relaxed);
    w.expired.store(false, std::memory_order_relaxed);
}

void WatchdogTable::check(std::vector<std::pair<std::string, WatchdogSeverity>>& out, uint64_t now_ns) {
    out.clear();
    std::shared_lock lock(mutex_);
    for (auto& [name, w] : dogs_) {
        if (w.resting || w.away) continue;
        const uint64_t fed = w.last_feed_ns.load(std::memory_order_relaxed);
        // A feed newer than `now_ns` counts as zero elapsed instead of wrapping.
        const uint64_t elapsed = now_ns > fed ? now_ns - fed : 0;
        // A negative time-out reads as 0, so any elapsed time expires it. 128 bits keep 3 * t from
        // overflowing.
        const auto t = static_cast<unsigned __int128>(w.timeout.count() < 0 ? 0 : w.timeout.count());
        if (elapsed <= t) continue;
        w.expired.store(true, std::memory_order_relaxed);
        WatchdogSeverity s = WatchdogSeverity::Warning;
        // With a 10 ms time-out: 15 ms gives Warning, 25 ms gives Expired, and 31 ms gives
        // Critical. Exactly 30 ms is still Expired.
        if (elapsed > 3 * t) {
            s = WatchdogSeverity::Critical;
        } else if (elapsed > 2 * t) {
            s = WatchdogSeverity::Expired;
        }
        out.emplace_back(name, s);
    }
}

uint64_t WatchdogTable::expired_count() const {
    std::shared_lock lock(mutex_);
    uint64_t n = 0;
    for (const auto& [name, w] : dogs_) n += !w.resting && w.expired.load(std::memory_order_relaxed) ? 1 : 0;
    return n;
}

std::optional<std::chrono::nanoseconds> WatchdogTable::shortest_timeout() const {
    std::shared_lock lock(mutex_);
    std::optional<std::chrono::nanoseconds> shortest;
    for (const auto& [name, w] : dogs_) {
        // Resting and away watchdogs are left out; the result is nullopt when none remain.
        if (!w.resting && !w.away && (!shortest || w.timeout < *shortest)) shortest = w.timeout;
    }
    return shortest;
}

}  // namespace tavik
