// SubscriptionFreshness: one input of a node declared with a freshness
// time-out. After each normal tick of the node the scheduler refreshes it and
// compares the age of the newest data with the time-out (StalePolicy says
// what a stale input does).
//
// New data is detected without subscribing: the check maps the topic file's
// header (the topic name is also its region name) and watches the header's
// publish counter; any change between two looks counts as data. The first
// look only records the counter, so the first observation is never "fresh".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/node_policies.hpp"
#include "sys/fork_safe.hpp"
#include "sys/shm_region.hpp"

namespace tavik {

class SubscriptionFreshness {
public:
    // `last_seen_ns` (wall-clock ns since the UNIX epoch) is the reference
    // until the first new data: the node is stale once `timeout` has passed
    // since it.
    SubscriptionFreshness(std::string topic, std::chrono::nanoseconds timeout, StalePolicy policy,
                          uint64_t last_seen_ns);
    SubscriptionFreshness(const SubscriptionFreshness&) = delete;
    SubscriptionFreshness& operator=(const SubscriptionFreshness&) = delete;

    const std::string& topic() const noexcept { return topic_; }
    std::chrono::nanoseconds timeout() const noexcept { return timeout_; }
    StalePolicy policy() const noexcept { return policy_; }
    uint64_t last_seen_ns() const noexcept { return last_seen_ns_.load(std::memory_order_relaxed); }

    // Opens the topic file on first use (kept open only when it carries the
    // topic magic) and moves `last seen` to max(last seen + 1, now_ns) when
    // the publish counter changed since the previous look.
    void refresh(uint64_t now_ns);

private:
    std::string topic_;
    std::chrono::nanoseconds timeout_;
    StalePolicy policy_;
    std::atomic<uint64_t> last_seen_ns_;
    sys::ForkSafeMutex mutex_;  // guards region_
    std::optional<sys::ShmRegion> region_;
    std::atomic<uint64_t> last_observed_{UINT64_MAX};  // UINT64_MAX: not yet observed
};

}  // namespace tavik
