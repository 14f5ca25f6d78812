#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <string>
#include <thread>

#include "core/event_notifier.hpp"

namespace tavik {
namespace {

// Each test runs in its own process (one process per test case), but the
// tests also pass when the whole executable runs at once: names are unique.

uint32_t reference_bit(std::string_view name) {
    uint64_t len = name.size();
    uint64_t first = name.empty() ? 0 : static_cast<unsigned char>(name.front());
    uint64_t last = name.empty() ? 0 : static_cast<unsigned char>(name.back());
    uint64_t key = len | first << 8 | last << 16;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ULL) >> 58);
}

TEST(EventNotifier, FilterBitTable) {
    EXPECT_EQ(event_filter_bit(""), 0u);
    for (std::string_view name : {"a", "cmd_vel", "robot1/odom", "tavik.ctl.main", "x\xFF"}) {
        EXPECT_EQ(event_filter_bit(name), reference_bit(name)) << name;
        EXPECT_LT(event_filter_bit(name), 64u);
    }
    // Only length, first and last byte count.
    EXPECT_EQ(event_filter_bit("abcz"), event_filter_bit("aXYz"));
}

TEST(EventNotifier, NothingRegisteredIsANoOp) {
    if (event_notifier_filter() != 0) GTEST_SKIP() << "another test of this process registered first";
    notify_event("anything");
    EXPECT_FALSE(notify_event_registered("anything"));
    EXPECT_EQ(event_notifier_filter(), 0u);
}

TEST(EventNotifier, RegisteredNameWithoutWaiterCountsEvents) {
    auto n = std::make_shared<EventNotifier>();
    register_event_notifier("node_a", "topic_a", n);
    EXPECT_NE(event_notifier_filter() & (uint64_t{1} << event_filter_bit("topic_a")), 0u);
    notify_event("topic_a");
    notify_event("node_a");
    EXPECT_TRUE(notify_event_registered("topic_a"));
    EXPECT_EQ(n->sequence.load(), 3u);
    EXPECT_EQ(n->waiters.load(), 0u);
}

TEST(EventNotifier, NameSharingAFilterBitTakesTheSlowPathAndFindsNothing) {
    auto n = std::make_shared<EventNotifier>();
    register_event_notifier("node_b", "abcz", n);
    // Same length, first and last byte: same bit, different name.
    EXPECT_FALSE(notify_event_registered("aXYz"));
    notify_event("aXYz");
    EXPECT_EQ(n->sequence.load(), 0u);
}

TEST(EventNotifier, TwoNodesOnOneTopicAreBothNotified) {
    auto first = std::make_shared<EventNotifier>();
    auto second = std::make_shared<EventNotifier>();
    register_event_notifier("node_c1", "shared_topic", first);
    register_event_notifier("node_c2", "shared_topic", second);
    notify_event("shared_topic");
    EXPECT_EQ(first->sequence.load(), 1u);
    EXPECT_EQ(second->sequence.load(), 1u);
    // Each node stays reachable under its own name alone.
    notify_event("node_c1");
    EXPECT_EQ(first->sequence.load(), 2u);
    EXPECT_EQ(second->sequence.load(), 1u);
}

TEST(EventNotifier, ANodeRegisteringAgainReplacesOnlyItsOwnNotifier) {
    auto old_one = std::make_shared<EventNotifier>();
    auto other = std::make_shared<EventNotifier>();
    auto new_one = std::make_shared<EventNotifier>();
    register_event_notifier("node_e1", "topic_e", old_one);
    register_event_notifier("node_e2", "topic_e", other);
    register_event_notifier("node_e1", "topic_e", new_one);
    notify_event("topic_e");
    EXPECT_EQ(old_one->sequence.load(), 0u);
    EXPECT_EQ(other->sequence.load(), 1u);
    EXPECT_EQ(new_one->sequence.load(), 1u);
    EXPECT_EQ(old_one.use_count(), 1);  // the registry let go of it
}

// A watcher that waits for one change of its notifier's sequence, for at most
// a minute (a spurious wake-up only starts the rest of its wait).
struct Watcher {
    static constexpr std::chrono::seconds kGiveUp{60};
    std::shared_ptr<EventNotifier> notifier = std::make_shared<EventNotifier>();
    std::atomic<bool> woke{false};
    std::atomic<int64_t> woke_at_ns{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            const uint32_t seen = notifier->sequence.load(std::memory_order_acquire);
            const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
            for (auto now = std::chrono::steady_clock::now(); now < give_up; now = std::chrono::steady_clock::now()) {
                if (notifier->wait(seen, give_up - now) != seen) {
                    woke_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                    woke = true;
                    return;
                }
            }
        });
    }
};

// Both watchers of a topic sleep with a time-out of a minute, so only the
// send's futex wake can end their waits within half of it: however loaded
// the machine, that wake comes long before.
TEST(EventNotifier, WaitersOnOneTopicAreWokenByASendNotByTheirTimeOut) {
    Watcher a, b;
    register_event_notifier("node_d1", "topic_d", a.notifier);
    register_event_notifier("node_d2", "topic_d", b.notifier);
    a.start();
    b.start();
    while (a.notifier->waiters.load() == 0 || b.notifier->waiters.load() == 0) std::this_thread::yield();
    const int64_t sent_at = std::chrono::steady_clock::now().time_since_epoch().count();
    notify_event("topic_d");
    a.thread.join();
    b.thread.join();
    ASSERT_TRUE(a.woke.load());
    ASSERT_TRUE(b.woke.load());
    const int64_t slowest = std::max(a.woke_at_ns.load(), b.woke_at_ns.load()) - sent_at;
    EXPECT_LT(std::chrono::nanoseconds(slowest), Watcher::kGiveUp / 2);
}

TEST(EventNotifier, WaitTimesOutWithoutAnEvent) {
    EventNotifier n;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(n.wait(0, std::chrono::milliseconds(2)), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
    EXPECT_EQ(n.waiters.load(), 0u);
    n.sequence = 5;
    EXPECT_EQ(n.wait(4, std::chrono::seconds(10)), 5u);  // changed already: returns at once
}

// A watcher that reaches its wait after the stop cleared the running flag
// (and after the stop's wake-up) does not sleep through its time-out.
TEST(EventNotifier, AWaitAfterTheRunningFlagWasClearedDoesNotSleep) {
    EventNotifier n;
    RunFlag running{false};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(n.wait(0, std::chrono::seconds(30), &running), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(n.waiters.load(), 0u);
}

}  // namespace
}  // namespace tavik
