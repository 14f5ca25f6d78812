// Watchdogs: per-node time-outs that successful ticks must keep feeding.
//
// WatchdogTable maps node names to watchdogs behind a readers-writer lock:
// feeding, checking and counting take the read lock (feeds are atomic stores),
// registration and scaling the write lock. WatchdogFeeder is the cheap shared
// handle executor threads feed through. Times are monotonic nanoseconds;
// names without a watchdog are ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mono_time.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

// How far past its time-out a watchdog is: Warning past 1x, Expired past 2x,
// Critical past 3x.
enum class WatchdogSeverity : uint8_t { Warning = 1, Expired = 2, Critical = 3 };

struct Watchdog {
    std::chrono::nanoseconds timeout{0};       // current
    std::chrono::nanoseconds base_timeout{0};  // as registered
    std::atomic<uint64_t> last_feed_ns{0};
    std::atomic<bool> expired{false};
    bool resting = false;  // its node is out of the run: not graded (table lock)
    bool away = false;     // its node is held by a thread a run left behind (table lock)
};

class WatchdogTable {
public:
    // Creates or resets: both time-outs = `timeout`, fed now, not expired,
    // not away.
    void add(std::string_view name, std::chrono::nanoseconds timeout, uint64_t now_ns = mono_now_ns());
    // `name`'s node is away (a thread a run left behind still holds it): its
    // watchdog stays as it stands, counted as expired when it is, but is
    // neither graded, nor fed with the others, nor rested or woken by
    // grade_only, until add() registers it again.
    void set_away(std::string_view name);
    void feed(std::string_view name, uint64_t now_ns = mono_now_ns());
    // Feeds `name`'s watchdog for a tick of `d` that returned - unless that
    // tick alone lasted more than three time-outs: it is then the hang the
    // watchdog caught, and the watchdog stays unfed and expired. Returns the
    // time-out in that case, nothing otherwise (fed, or no watchdog).
    std::optional<std::chrono::nanoseconds> feed_after_tick(std::string_view name, std::chrono::nanoseconds d,
                                                            uint64_t now_ns = mono_now_ns());
    // Every watchdog fed at once, as a run starts.
    void feed_all(uint64_t now_ns = mono_now_ns());
    // From now on only the watchdogs of `names` are graded (a run filtered
    // to some nodes), or every one without `names`: the others rest, neither
    // checked nor counted nor timed. A watchdog that rested is fed as it is
    // graded again: the time its node was out of the run is no tick come late.
    void grade_only(const std::optional<std::vector<std::string>>& names, uint64_t now_ns = mono_now_ns());
    // timeout = base x max(factor, 1.0) (clamped to the largest duration),
    // then fed.
    void scale(std::string_view name, double factor, uint64_t now_ns = mono_now_ns());
    // Fills `out` with every graded watchdog past its time-out (table order)
    // and marks those expired.
    void check(std::vector<std::pair<std::string, WatchdogSeverity>>& out, uint64_t now_ns = mono_now_ns());
    // Graded and away watchdogs whose expired flag is set now.
    uint64_t expired_count() const;
    // The shortest current time-out of the graded watchdogs; nothing without
    // any.
    std::optional<std::chrono::nanoseconds> shortest_timeout() const;

private:
    mutable sys::ForkSafeSharedMutex mutex_;
    std::map<std::string, Watchdog, std::less<>> dogs_;
};

class WatchdogFeeder {
public:
    explicit WatchdogFeeder(std::shared_ptr<WatchdogTable> table) : table_(std::move(table)) {}
    void feed(std::string_view name, uint64_t now_ns = mono_now_ns()) const { table_->feed(name, now_ns); }
    std::optional<std::chrono::nanoseconds> feed_after_tick(std::string_view name, std::chrono::nanoseconds d,
                                                            uint64_t now_ns = mono_now_ns()) const {
        return table_->feed_after_tick(name, d, now_ns);
    }

private:
    std::shared_ptr<WatchdogTable> table_;
};

}  // namespace tavik
