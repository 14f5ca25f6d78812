// Node rates on simulated time: each node ticks on its own grid whatever
// the loop's period (mixed rates, rates that do not divide the loop rate,
// tick_once at the caller's pace, deterministic mode), reports its own rate,
// and periods stay positive and finite for any tick rate.
#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "core/tick_context.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/executors/rate_grid.hpp"

namespace tavik {
namespace {

using namespace test;

// Records the simulated time of each tick (on the loop's axis) and the step
// the tick context gave it.
struct Ticks {
    std::vector<int64_t> at;
    std::vector<Nanos> steps;
};

std::shared_ptr<Ticks> add_timed(SimScheduler& s, const std::string& name, std::optional<double> rate,
                                 const std::function<int64_t()>& now) {
    auto ticks = std::make_shared<Ticks>();
    auto script = s.add(name, [rate](NodeRegistration& r) { r.rate_hz = rate; });
    script->on_tick = [ticks, now] {
        ticks->at.push_back(now());
        ticks->steps.push_back(tick_context()->period);
    };
    return ticks;
}

// The k-th tick (from 1) of a node at `rate` whose grid was laid at `t0` is
// due at t0 + k periods; the loop takes it within half a loop period.
void expect_on_grid(const Ticks& t, double rate, int64_t t0, Nanos loop_period, const std::string& what) {
    const int64_t period = clamped_period(rate).count();
    for (size_t k = 0; k < t.at.size(); ++k) {
        const int64_t due = t0 + static_cast<int64_t>(k + 1) * period;
        EXPECT_LE(std::llabs(t.at[k] - due), loop_period.count() / 2) << what << " tick " << k + 1;
    }
    // The achieved rate between the first and the last tick.
    ASSERT_GE(t.at.size(), 2u) << what;
    const double span = static_cast<double>(t.at.back() - t.at.front()) / 1e9;
    EXPECT_NEAR(static_cast<double>(t.at.size() - 1) / span, rate, rate * 0.001) << what;
}

struct RateCase {
    double rate;
    int ticks_in_10s;  // the first tick comes one period after the start
};

const std::vector<RateCase> kMixed = {{7, 69},   {20, 199},  {30, 299},  {50, 499},
                                      {60, 599}, {100, 999}, {150, 1499}, {500, 4999}};

TEST(NodeRates, MixedRatesTickOnTheirOwnGrids) {
    SimScheduler s;
    std::vector<std::shared_ptr<Ticks>> ticks;
    const auto now = [t = s.time] { return t->ns.load(); };
    for (const RateCase& c : kMixed) ticks.push_back(add_timed(s, fmt::format("at_{}", c.rate), c.rate, now));
    EXPECT_EQ(s.sched.run_state.tick_period(), 2ms);  // the fastest node's period
    const int64_t t0 = s.time->ns.load();
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 10s).ok());
    for (size_t i = 0; i < kMixed.size(); ++i) {
        const std::string what = fmt::format("{} Hz", kMixed[i].rate);
        EXPECT_EQ(static_cast<int>(ticks[i]->at.size()), kMixed[i].ticks_in_10s) << what;
        expect_on_grid(*ticks[i], kMixed[i].rate, t0, 2ms, what);
    }
}

class RateAlone : public testing::TestWithParam<RateCase> {};

TEST_P(RateAlone, TicksAtItsRateUnderTheDefaultLoop) {
    const RateCase c = GetParam();
    SimScheduler s;
    auto ticks = add_timed(s, "alone", c.rate, [t = s.time] { return t->ns.load(); });
    const Nanos loop = s.sched.run_state.tick_period();  // 10 ms, or the node's period when faster
    const int64_t t0 = s.time->ns.load();
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 10s).ok());
    EXPECT_EQ(static_cast<int>(ticks->at.size()), c.ticks_in_10s);
    expect_on_grid(*ticks, c.rate, t0, loop, "alone");
}

INSTANTIATE_TEST_SUITE_P(NonDivisors, RateAlone,
                         testing::Values(RateCase{30, 299}, RateCase{60, 599}, RateCase{150, 1499}, RateCase{7, 69}));

TEST(NodeRates, TickOnceAtTheCallersPaceKeepsEachRate) {
    SimScheduler s;
    const auto now = [t = s.time] { return t->ns.load(); };
    auto fast = add_timed(s, "at_1000", 1000.0, now);
    auto slow = add_timed(s, "at_200", 200.0, now);
    Console quiet;
    for (int i = 0; i <= 1000; ++i) {
        ASSERT_TRUE(s.sched.tick_once().ok());
        s.time->advance(1ms);
    }
    EXPECT_EQ(fast->at.size(), 1000u);
    EXPECT_EQ(slow->at.size(), 200u);
    for (size_t k = 1; k < slow->at.size(); ++k) EXPECT_EQ(slow->at[k] - slow->at[k - 1], 5'000'000);
}

TEST(NodeRates, AStallSkipsAheadInsteadOfBursting) {
    SimScheduler s;
    auto ticks = add_timed(s, "at_50", 50.0, [t = s.time] { return t->ns.load(); });
    Console quiet;
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(s.sched.tick_once().ok());
            s.time->advance(10ms);
        }
    };
    cycles(5);               // 0 .. 40 ms: ticks at 20 and 40 ms
    s.time->advance(100ms);  // a stall: the slots at 60 .. 140 ms pass
    cycles(4);               // 150 .. 180 ms
    const int64_t t0 = ticks->at.front() - 20'000'000;
    std::vector<int64_t> since;
    for (int64_t t : ticks->at) since.push_back((t - t0) / 1'000'000);
    // One late tick for the missed slots, then the grid's next slots.
    EXPECT_EQ(since, (std::vector<int64_t>{20, 40, 150, 160, 180}));
}

TEST(NodeRates, DeterministicModeKeepsRatesAndStepsBySimulatedTime) {
    SimScheduler s;
    auto sim = std::make_shared<SimClock>();
    s.sched.settings.deterministic = true;
    s.sched.run_state.set_clock(sim);
    std::vector<std::shared_ptr<Ticks>> ticks;
    const auto now = [sim] { return static_cast<int64_t>(sim->now()); };
    for (const RateCase& c : kMixed) ticks.push_back(add_timed(s, fmt::format("at_{}", c.rate), c.rate, now));
    auto every = add_timed(s, "every_cycle", std::nullopt, now);
    Console quiet;
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
    EXPECT_EQ(sim->elapsed(), 10s);
    EXPECT_EQ(every->at.size(), 5000u);
    for (size_t i = 0; i < kMixed.size(); ++i) {
        const Ticks& t = *ticks[i];
        const std::string what = fmt::format("{} Hz", kMixed[i].rate);
        EXPECT_EQ(static_cast<int>(t.at.size()), kMixed[i].ticks_in_10s) << what;
        expect_on_grid(t, kMixed[i].rate, 0, 2ms, what);
        // Each step is the simulated time since the node's previous tick (the
        // first one its period), so the steps add up to the time that passed.
        EXPECT_EQ(t.steps.front(), *period_of(kMixed[i].rate)) << what;
        for (size_t k = 1; k < t.at.size(); ++k) EXPECT_EQ(t.steps[k].count(), t.at[k] - t.at[k - 1]) << what;
    }
    for (Nanos step : every->steps) EXPECT_EQ(step, 2ms);
}

TEST(NodeRates, EachNodeKeepsItsOwnRate) {
    SimScheduler s;
    s.add("camera", [](NodeRegistration& r) { r.rate_hz = 30.0; });
    s.add("logger");
    Console quiet;
    EXPECT_EQ(s.node("camera").rate_hz, 30.0);
    EXPECT_EQ(s.node("logger").rate_hz, std::nullopt);  // every cycle of the loop
    s.sched.set_node_rate("camera", 12.5);
    s.sched.set_node_rate("fast", 2000.0);  // no such node
    EXPECT_EQ(s.node("camera").rate_hz, 12.5);
    s.add("imu", [](NodeRegistration& r) { r.rate_hz = 400.0; });
    EXPECT_EQ(s.sched.run_state.tick_period(), 2500us);  // the loop follows the fastest
}

TEST(NodeRates, SetNodeRateLaysANewGridFromNow) {
    SimScheduler s;
    auto ticks = add_timed(s, "cam", 100.0, [t = s.time] { return t->ns.load(); });
    Console quiet;
    for (int i = 0; i < 3; ++i) {  // ticks at 10 and 20 ms
        ASSERT_TRUE(s.sched.tick_once().ok());
        s.time->advance(10ms);
    }
    s.sched.set_node_rate("cam", 25.0);  // at 30 ms: next due at 70 ms
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(s.sched.tick_once().ok());
        s.time->advance(10ms);
    }
    const int64_t t0 = ticks->at.front() - 10'000'000;
    std::vector<int64_t> since;
    for (int64_t t : ticks->at) since.push_back((t - t0) / 1'000'000);
    EXPECT_EQ(since, (std::vector<int64_t>{10, 20, 70, 110}));
}

struct PeriodCase {
    double tick_rate;
    Nanos period;
};

class LoopPeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(LoopPeriod, IsPositiveAndFinite) {
    SimScheduler s;
    SchedulerConfig config;
    config.tick_rate = GetParam().tick_rate;
    config.monitoring.verbose = false;
    Console quiet;
    s.sched.apply_config(config);
    EXPECT_EQ(s.sched.run_state.tick_period(), GetParam().period);
    s.sched.finalize_and_init();
    EXPECT_EQ(s.sched.run_state.tick_period(), GetParam().period);
}

INSTANTIATE_TEST_SUITE_P(
    TickRates, LoopPeriod,
    testing::Values(PeriodCase{3.0, 333'333us}, PeriodCase{1e-10, kLongestPeriod}, PeriodCase{1e-300, kLongestPeriod},
                    PeriodCase{1e300, kShortestLoopPeriod}, PeriodCase{2e6, kShortestLoopPeriod},
                    PeriodCase{0.0, 10ms}, PeriodCase{NAN, 10ms}, PeriodCase{-5.0, 10ms}));

TEST(NodeRates, PeriodsOfExtremeRatesAreClamped) {
    EXPECT_EQ(clamped_period(30.0), Nanos(33'333'333));
    EXPECT_EQ(clamped_period(1e12), Nanos(1));
    EXPECT_EQ(clamped_period(1e-300), kLongestPeriod);
    EXPECT_EQ(clamped_period(0.0), Nanos(0));
    EXPECT_EQ(clamped_period(-1.0), Nanos(0));
    EXPECT_EQ(clamped_period(NAN), Nanos(0));
    // A node faster than 1 MHz takes the loop to 1 MHz and no further.
    SimScheduler s;
    Console quiet;
    s.add("very_fast", [](NodeRegistration& r) { r.rate_hz = 1e12; });
    EXPECT_EQ(s.sched.run_state.tick_period(), kShortestLoopPeriod);
}

TEST(NodeRates, ALoopOfAnEndlessPeriodStillEndsWhenStopped) {
    // Real time: the loop sleeps in slices, so a stop ends it within one.
    Scheduler sched;
    sched.platform.executor_launchers = {};
    sched.settings.verbose = false;
    SchedulerConfig config;
    config.tick_rate = 1e-300;
    config.monitoring.verbose = false;
    auto script = std::make_shared<Script>();
    NodeRegistration reg(std::make_unique<ScriptedNode>(unique_name("sleepy"), script));
    ASSERT_TRUE(reg.validate().ok());
    Console quiet;
    sched.apply_config(config);
    sched.add_configured(std::move(reg));
    std::atomic<bool> ticked{false};
    script->on_tick = [&] { ticked = true; };
    std::thread stopper([&, flag = sched.run_state.running()] {
        while (!ticked.load()) std::this_thread::sleep_for(1ms);
        flag->store(false);
    });
    const bool ran = sched.run_with_filter(std::nullopt, std::nullopt).ok();
    ticked = true;  // a run that failed before its tick ends the stopper too
    stopper.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(sched.run_state.overruns(), 0u);
}

}  // namespace
}  // namespace tavik
