#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

TEST(EventNotifier, LaterRegistrationReplacesTheEarlierUnderTheTopicName) {
    auto first = std::make_shared<EventNotifier>();
    auto second = std::make_shared<EventNotifier>();
    register_event_notifier("node_c1", "shared_topic", first);
    register_event_notifier("node_c2", "shared_topic", second);
    notify_event("shared_topic");
    EXPECT_EQ(first->sequence.load(), 0u);
    EXPECT_EQ(second->sequence.load(), 1u);
    notify_event("node_c1");
    EXPECT_EQ(first->sequence.load(), 1u);
}

TEST(EventNotifier, WaitingThreadIsWoken) {
    auto n = std::make_shared<EventNotifier>();
    register_event_notifier("node_d", "topic_d", n);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        uint32_t seen = n->sequence.load(std::memory_order_acquire);
        n->waiters.fetch_add(1, std::memory_order_acq_rel);
        // Bounded wait: 100 sleeps of at most 100 ms each.
        for (int i = 0; i < 100 && n->sequence.load(std::memory_order_acquire) == seen; ++i) {
            timespec timeout{0, 100'000'000};
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&n->sequence), FUTEX_WAIT_PRIVATE, seen, &timeout,
                      nullptr, 0);
        }
        n->waiters.fetch_sub(1, std::memory_order_acq_rel);
        woke = n->sequence.load() != seen;
    });
    while (n->waiters.load() == 0) std::this_thread::yield();
    notify_event("topic_d");
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(n->sequence.load(), 1u);
}

}  // namespace
}  // namespace tavik
