/*
 * Detects new data on a topic without subscribing. refresh maps the topic's header region,
 * compares its publish counter with the value seen at the previous call, and moves last_seen_ns
 * forward when the counter changed. The mutex serialises opening and using the region.
 */
#include "scheduling/safety/subscription_freshness.hpp"

#include <algorithm>
#include <cstring>

#include "topic/header.hpp"

namespace tavik {

namespace {
constexpr uint64_t kHeaderBytes = 640;
constexpr size_t kPublishCounterOffset = offsetof(TopicHeader, publish_counter);
}  // namespace

SubscriptionFreshness::SubscriptionFreshness(std::string topic, std::chrono::nanoseconds timeout,
                                             StalePolicy policy, uint64_t last_seen_ns)
    : topic_(std::move(topic)), timeout_(timeout), policy_(policy), last_seen_ns_(last_seen_ns) {}

void SubscriptionFreshness::refresh(uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (!region_) {
        auto opened = sys::ShmRegion::open_existing(topic_, kHeaderBytes);
        // When the topic does not exist yet or lacks the magic, region_ stays empty and the next
        // refresh tries again.
        if (!opened.ok()) return;
        uint64_t magic = 0;
        if (opened->size() >= 8) std::memcpy(&magic, opened->data(), sizeof magic);
        if (magic != kTopicMagic) return;
        region_.emplace(std::move(opened).value());
    }
    // The publisher adds to the counter (relaxed) after each message; any
    // change between two looks counts as new data.
    auto* word = reinterpret_cast<std::atomic<uint64_t>*>(region_->data() + kPublishCounterOffset);
    const uint64_t counter = word->load(std::memory_order_relaxed);
    // The first look swaps out UINT64_MAX, so nothing counts as fresh until a later look sees a
    // different counter.
    const uint64_t previous = last_observed_.exchange(counter, std::memory_order_relaxed);
    if (previous != UINT64_MAX && previous != counter) {
        const uint64_t seen = last_seen_ns_.load(std::memory_order_relaxed);
        // Taking the max keeps `last seen` strictly increasing even if the wall clock steps back:
        // seen 100 and now 90 store 101.
        last_seen_ns_.store(std::max(seen + 1, now_ns), std::memory_order_relaxed);
    }
}

}  // namespace tavik
