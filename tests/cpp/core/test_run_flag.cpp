#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/run_flag.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(RunFlag, ASetFlagSleepsToItsDeadline) {
    RunFlag running;
    const MonoInstant deadline = mono_now() + 20ms;
    EXPECT_TRUE(running.sleep_until(deadline));
    EXPECT_GE(mono_now(), deadline);
    EXPECT_TRUE(running.sleep_until(mono_now() - 1s));  // a past deadline: at once
}

// Sleepers with a deadline a minute away all come back when the flag is
// cleared, whether they were asleep by then or looked at the flag after.
TEST(RunFlag, ClearingItWakesEverySleeperAtOnce) {
    RunFlag running;
    const MonoInstant deadline = mono_now() + 60s;
    std::vector<std::thread> sleepers;
    std::vector<char> still_set(4, 1);
    for (size_t i = 0; i < still_set.size(); ++i) {
        sleepers.emplace_back([&, i] { still_set[i] = running.sleep_until(deadline); });
    }
    std::this_thread::sleep_for(20ms);
    running.store(false, std::memory_order_release);
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(still_set, std::vector<char>(4, 0));
    EXPECT_LT(mono_now(), deadline);
    EXPECT_FALSE(running.sleep_until(deadline));  // cleared already: at once

    running.store(true);
    EXPECT_TRUE(running.load(std::memory_order_acquire));
    EXPECT_TRUE(running.sleep_until(mono_now() + 1ms));
}

}  // namespace
}  // namespace tavik
