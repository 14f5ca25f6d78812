// Clocks and the rate timer. Rate runs on a simulated monotonic source whose
// sleeps move simulated time, so the schedule is checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/rate.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

TEST(SimClock, AdvanceElapsedAndReset) {
    SimClock c;
    EXPECT_EQ(c.now(), 0u);
    c.advance(1500us);
    c.advance(1500us);
    EXPECT_EQ(c.now(), 3'000'000u);
    EXPECT_EQ(c.elapsed(), 3ms);
    c.reset();
    EXPECT_EQ(c.now(), 0u);
}

TEST(SimClock, ConcurrentAdvancesLoseNothing) {
    auto c = std::make_shared<SimClock>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([c] { for (int i = 0; i < 10000; ++i) c->advance(1ns); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c->now(), 40000u);
}

TEST(ReplayClock, StepsThroughStampsAndStopsAtTheLast) {
    ReplayClock c({0, 10'000'000, 20'000'000});
    EXPECT_EQ(c.now(), 0u);
    c.advance(123ms);  // the duration is ignored
    EXPECT_EQ(c.now(), 10'000'000u);
    for (int i = 0; i < 5; ++i) c.advance(0ns);
    EXPECT_EQ(c.now(), 20'000'000u);
    EXPECT_EQ(c.elapsed(), 20ms);
    c.reset();
    EXPECT_EQ(c.now(), 0u);
}

TEST(ReplayClock, EvenlySpacedStampsAreComputedNotStored) {
    ReplayClock c(100'000'000, 10'000'000);  // a long replay: no list of 100 million stamps
    EXPECT_EQ(c.now(), 0u);
    c.advance(0ns);
    c.advance(0ns);
    EXPECT_EQ(c.now(), 20'000'000u);
    ReplayClock two(2, 5);
    for (int i = 0; i < 3; ++i) two.advance(0ns);
    EXPECT_EQ(two.now(), 5u);  // stays at the last stamp
    ReplayClock none(0, 5);
    none.advance(0ns);
    EXPECT_EQ(none.now(), 0u);
}

TEST(ReplayClock, EmptyListStaysAtZero) {
    ReplayClock c({});
    EXPECT_EQ(c.now(), 0u);
    c.advance(1s);
    EXPECT_EQ(c.now(), 0u);
    EXPECT_EQ(c.elapsed(), 0ns);
}

TEST(WallClock, AdvanceAndResetDoNothing) {
    WallClock c;
    ClockInstant before = c.now();
    c.advance(1h);
    c.reset();
    ClockInstant after = c.now();
    EXPECT_GE(after, before);
    EXPECT_LT(after, before + 3'600'000'000'000ull);  // not moved by the hour
    EXPECT_GE(c.elapsed().count(), 0);
}

// Simulated monotonic time: `sleep_for` records the request and moves time.
struct FakeTime {
    Nanos t{1'000'000'000};
    std::vector<Nanos> sleeps;
    RateTime source() {
        return RateTime{[](void* c) { return static_cast<FakeTime*>(c)->t; },
                        [](void* c, Nanos d) {
                            auto* f = static_cast<FakeTime*>(c);
                            f->sleeps.push_back(d);
                            f->t += d;
                        },
                        this};
    }
};

struct RateCase {
    const char* name;
    Nanos called_after;      // time since the reference when sleep() is called
    Nanos expected_sleep;    // 0: no sleep
    Nanos reference_moves;   // expected new reference minus the old one
};

class RateSleep : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateSleep, AtHundredHertz) {
    const RateCase& c = GetParam();
    FakeTime ft;
    Rate r(100.0, ft.source());
    ASSERT_EQ(r.period_ns(), 10ms);
    Nanos ref0 = r.reference();
    ft.t += c.called_after;
    r.sleep();
    if (c.expected_sleep == 0ns) {
        EXPECT_TRUE(ft.sleeps.empty());
    } else {
        ASSERT_EQ(ft.sleeps.size(), 1u);
        EXPECT_EQ(ft.sleeps[0], c.expected_sleep);
    }
    EXPECT_EQ(r.reference() - ref0, c.reference_moves);
    // The first cycle runs from the cycle start to the return.
    EXPECT_EQ(r.measured(), std::max<Nanos>(c.called_after, 10ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateSleep,
    ::testing::Values(RateCase{"early_sleeps_the_rest", 3ms, 7ms, 10ms},
                      RateCase{"on_the_deadline_no_sleep", 10ms, 0ns, 10ms},
                      RateCase{"half_period_behind_catches_up", 15ms, 0ns, 10ms},
                      RateCase{"more_than_a_period_behind_reanchors", 25ms, 0ns, 25ms},
                      RateCase{"exactly_a_period_behind_keeps_schedule", 20ms, 0ns, 10ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rate, LateCallShortensTheNextSleep) {
    FakeTime ft;
    Rate r(100.0, ft.source());
    ft.t += 15ms;
    r.sleep();  // 5 ms behind the new deadline
    ft.t += 1ms;
    r.sleep();
    ASSERT_EQ(ft.sleeps.size(), 1u);
    EXPECT_EQ(ft.sleeps[0], 4ms);
}

TEST(Rate, MeasuredPeriodIsSmoothed) {
    FakeTime ft;
    Rate r(100.0, ft.source());
    ft.t += 2ms;
    r.sleep();  // returns at 10 ms: the first cycle measures 10 ms
    ft.t += 30ms;
    r.sleep();  // no sleep: 0.9 * 10 ms + 0.1 * 30 ms = 12 ms
    EXPECT_EQ(r.measured(), 12ms);
    EXPECT_DOUBLE_EQ(r.actual_hz(), 1.0 / 0.012);
}

// Work that takes half the period still achieves the target frequency: the
// measure is the interval between returns, not the work time.
TEST(Rate, ActualRateIsTheAchievedFrequency) {
    FakeTime ft;
    Rate r(50.0, ft.source());
    for (int i = 0; i < 200; ++i) {
        ft.t += 10ms;
        r.sleep();
    }
    EXPECT_NEAR(r.actual_hz(), 50.0, 1e-6);
}

TEST(Rate, ResetDoesNotCountThePause) {
    FakeTime ft;
    Rate r(100.0, ft.source());
    r.sleep();
    ft.t += 5s;
    r.reset();
    r.sleep();
    EXPECT_EQ(r.measured(), 10ms);
}

struct PeriodCase {
    double hz;
    int64_t period_ns;
};

TEST(Rate, PeriodsRoundToTheNearestNanosecond) {
    const PeriodCase table[] = {{100.0, 10'000'000}, {3.0, 333'333'333}, {1.0, 1'000'000'000},
                                {1.5, 666'666'667}, {1e9, 1}, {4e9, 0}};
    for (const auto& c : table) {
        FakeTime ft;
        Rate r(c.hz, ft.source());
        EXPECT_EQ(r.period_ns().count(), c.period_ns) << c.hz;
    }
}

TEST(Rate, RatesBeforeAndAfterMeasuring) {
    FakeTime ft;
    Rate r(250.0, ft.source());
    EXPECT_DOUBLE_EQ(r.actual_hz(), r.target_hz());
    EXPECT_DOUBLE_EQ(r.target_hz(), 250.0);
    EXPECT_DOUBLE_EQ(r.period(), 0.004);
    r.sleep();  // one full period from the cycle start to the return
    EXPECT_DOUBLE_EQ(r.actual_hz(), 250.0);
}

TEST(Rate, IsLateAndReset) {
    FakeTime ft;
    Rate r(100.0, ft.source());
    ft.t += 9ms;
    EXPECT_FALSE(r.is_late());
    ft.t += 1ms;
    EXPECT_TRUE(r.is_late());
    r.reset();
    EXPECT_FALSE(r.is_late());
    EXPECT_EQ(r.reference(), ft.t);
}

TEST(Rate, RealSleepReturns) {
    Rate r(1000.0);
    r.sleep();
    r.sleep();
    EXPECT_TRUE(r.measured().has_value());
}

TEST(RateDeathTest, InvalidFrequenciesStop) {
    EXPECT_DEATH(Rate(0.0), "Rate: frequency must be positive \\(got 0\\)");
    EXPECT_DEATH(Rate(-2.5), "Rate: frequency must be positive \\(got -2.5\\)");
    EXPECT_DEATH(Rate(std::nan("")), "Rate: frequency must be positive \\(got NaN\\)");
    EXPECT_DEATH(Rate(std::numeric_limits<double>::infinity()),
                 "frequency must be finite and positive \\(got inf\\)");
}

}  // namespace
}  // namespace tavik
