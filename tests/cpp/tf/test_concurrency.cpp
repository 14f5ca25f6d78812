// Concurrent writers and readers of one tree: several writers of the same
// frame, lock-free readers that must never see a torn entry, registration
// churn beside them, and waiters. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tf/transform_frame.hpp"
#include "tf_fixture.hpp"

namespace tavik::tf {
namespace {

using namespace std::chrono_literals;
using test::translation;

// Every written entry has x = y = z = its timestamp, so a reader can tell a
// torn copy from a whole one.
Transform stamped(uint64_t k) { return translation(double(k), double(k), double(k)); }

bool whole(const Transform& t) { return t.translation[0] == t.translation[1] && t.translation[1] == t.translation[2]; }

TEST(TransformFrameConcurrency, WritersAndReadersOfOneFrame) {
    auto tree = TransformFrame::with_config(TransformFrameConfig::with_limits(64, 8)).value();
    ASSERT_TRUE(tree.register_frame("world").ok());
    ASSERT_TRUE(tree.register_frame("base", "world").ok());
    ASSERT_TRUE(tree.register_frame("arm", "base").ok());
    ASSERT_TRUE(tree.update_transform("arm", stamped(0), 0).ok());
    const uint32_t base = *tree.frame_id("base");

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> torn{0}, reads{0};
    std::vector<std::thread> threads;
    // Three writers of the same frame at once.
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            for (uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
                const uint64_t stamp = k * 4 + uint64_t(w);
                (void)tree.update_transform_by_id(base, stamped(stamp), stamp);
            }
        });
    // Readers: latest through a chain, in time, and the slot itself.
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (auto e = tree.core().read_latest(base); e && !whole(e->transform)) ++torn;
                if (auto t = tree.tf("base", "world"); t.ok() && !whole(*t)) ++torn;
                (void)tree.tf_at("arm", "world", 1000);
                (void)tree.tf_at_with_tolerance("arm", "world", 50, 10);
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Registration churn and reports beside them.
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const std::string name = test::numbered("tool", size_t(i % 4));
            (void)tree.register_frame(name, "arm");
            (void)tree.update_transform(name, stamped(1), 1);
            (void)tree.format_tree();
            (void)tree.frame_info_all();
            (void)tree.unregister_frame(name);
        }
    });
    // A waiter that keeps waking on updates.
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) (void)tree.wait_for_transform("tool0", "world", 2ms);
    });

    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    // The slot's sequence is even again: a read returns instead of spinning.
    ASSERT_TRUE(tree.core().read_latest(base).has_value());
    EXPECT_TRUE(tree.validate().ok());
}

TEST(TransformFrameConcurrency, WaiterWakesWithinMilliseconds) {
    auto tree = TransformFrame::small();
    ASSERT_TRUE(tree.register_frame("world").ok());
    ASSERT_TRUE(tree.register_frame("base", "world").ok());
    // Repeated rounds catch an update landing between a failed attempt and
    // the sleep: such a waiter would sleep to its 10 s deadline.
    for (int round = 0; round < 20; ++round) {
        const std::string name = test::numbered("f", size_t(round));
        ASSERT_TRUE(tree.register_frame(name, "world").ok());
        std::atomic<bool> started{false};
        std::chrono::steady_clock::time_point woke;
        std::thread waiter([&] {
            started = true;
            auto r = tree.wait_for_transform(name, "world", 10s);
            woke = std::chrono::steady_clock::now();
            EXPECT_TRUE(r.ok());
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
        const auto updated = std::chrono::steady_clock::now();
        const bool sent = tree.update_transform(name, translation(1), 1).ok();
        waiter.join();
        ASSERT_TRUE(sent) << "round " << round;
        // Far below the waiter's 10 s deadline, and wide enough for a loaded
        // machine to run the woken thread late.
        EXPECT_LT(woke - updated, 5s) << "round " << round;
    }
}

}  // namespace
}  // namespace tavik::tf
