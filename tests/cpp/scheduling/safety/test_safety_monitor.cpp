// The safety monitor: the degradation ladder, watchdog grades, budgets and
// deadlines, the emergency stop and the process-wide hooks.
#include <gtest/gtest.h>

#include <vector>

#include "scheduling/safety/safety_hooks.hpp"
#include "scheduling/safety/safety_monitor.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Act = DegradationAction;
using Nanos = std::chrono::nanoseconds;

// Captures standard error for the emergency-stop lines.
struct StderrCapture {
    // Capturing starts when the object is built, so build it before the call whose output is
    // checked. take() ends the capture and returns everything written since.
    StderrCapture() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

// --- the degradation ladder: (consecutive misses or success count) -> action
struct LadderStep {
    // 'M' passes n straight to evaluate_degradation as the miss count, so counts may jump. 'S'
    // calls record_successful_tick n times and checks only the last result.
    char what;          // 'M' evaluate with `n` misses, 'S' `n` successful ticks
    uint64_t n;
    Act expect;         // action of the evaluation / of the last successful tick
};

struct LadderCase {
    const char* label;
    // Given as the node's current rate. nullopt checks the fallback, which reduces to 50 Hz as for
    // a 100 Hz node.
    std::optional<double> rate;
    std::vector<LadderStep> steps;
};

class DegradationLadder : public testing::TestWithParam<LadderCase> {};

TEST_P(DegradationLadder, Steps) {
    // All steps use node "cam" on one monitor, so each step starts from the level that the steps
    // before it left.
    SafetyMonitor m(100);
    int i = 0;
    for (const LadderStep& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.what == 'M') {
            EXPECT_EQ(m.evaluate_degradation("cam", s.n, GetParam().rate), s.expect);
        } else {
            // Set by the loop, since every 'S' row has n of at least 1.
            Act last;
            for (uint64_t k = 0; k < s.n; ++k) last = m.record_successful_tick("cam");
            EXPECT_EQ(last, s.expect);
        }
    }
}

// An action comes only from the evaluation that first reaches a rung: 3 warns, 5 halves the rate
// (100→50, 200→100), 10 isolates, 20 kills. Counts between or above a held rung return none. A
// count of 12 skips straight to isolation. Recovery takes 100 successful ticks per rung: first
// deisolate, then restore the original rate. A node isolated without a reduction has no rate to
// restore. A warning clears after one success, so 3 misses warn again.
INSTANTIATE_TEST_SUITE_P(
    Table, DegradationLadder,
    testing::Values(
        LadderCase{"climbs_3_5_10_20",
                   100.0,
                   {{'M', 2, Act::none()},
                    {'M', 3, Act::warn("cam")},
                    {'M', 4, Act::none()},
                    {'M', 5, Act::reduce_rate("cam", 50.0)},
                    {'M', 6, Act::none()},
                    {'M', 10, Act::isolate("cam")},
                    {'M', 19, Act::none()},
                    {'M', 20, Act::kill("cam")},
                    {'M', 40, Act::none()},
                    {'S', 300, Act::none()}}},
        LadderCase{"without_rate_reduces_to_50hz", std::nullopt, {{'M', 5, Act::reduce_rate("cam", 50.0)}}},
        LadderCase{"jump_to_12_isolates_directly", 100.0, {{'M', 12, Act::isolate("cam")}}},
        LadderCase{"recovers_one_step_per_100",
                   200.0,
                   {{'M', 5, Act::reduce_rate("cam", 100.0)},
                    {'M', 10, Act::isolate("cam")},
                    {'S', 99, Act::none()},
                    {'S', 1, Act::deisolate("cam")},
                    {'S', 99, Act::none()},
                    {'S', 1, Act::restore_rate("cam", 200.0)},
                    {'S', 100, Act::none()}}},
        LadderCase{"isolated_without_reduction_restores_nothing",
                   100.0,
                   {{'M', 12, Act::isolate("cam")}, {'S', 100, Act::deisolate("cam")}, {'S', 100, Act::none()}}},
        LadderCase{"warned_returns_to_normal_at_once",
                   100.0,
                   {{'M', 3, Act::warn("cam")}, {'S', 1, Act::none()}, {'M', 3, Act::warn("cam")}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Names are quoted and rates always print a decimal: 50 prints as 50.0, 12.5 as 12.5.
TEST(DegradationActionText, DebugForms) {
    EXPECT_EQ(Act::none().debug_text(), "None");
    EXPECT_EQ(Act::warn("cam").debug_text(), "Warn(\"cam\")");
    EXPECT_EQ(Act::reduce_rate("cam", 50.0).debug_text(), "ReduceRate { node: \"cam\", new_rate_hz: 50.0 }");
    EXPECT_EQ(Act::restore_rate("cam", 12.5).debug_text(), "RestoreRate { node: \"cam\", original_rate_hz: 12.5 }");
    EXPECT_EQ(Act::kill("x").debug_text(), "Kill(\"x\")");
}

// --- watchdogs
TEST(SafetyWatchdogs, GradesAndFeeding) {
    SafetyMonitor m(100);
    // The watchdog instants are in nanoseconds, here 1 s.
    const uint64_t t0 = 1'000'000'000;
    m.add_critical_node("a", 100ms, t0);
    SafetyMonitor::WatchdogReport out;
    // The grades seen are Warning at 1.5x, Expired at 2.5x and Critical at 3.1x. Exactly 1x is
    // none.
    m.check_watchdogs_graduated(out, t0 + 100'000'000);  // exactly 1x: not past it
    EXPECT_TRUE(out.empty());
    // out is refilled on each check, not appended to, so its size stays 1 and empties again after
    // feeding.
    m.check_watchdogs_graduated(out, t0 + 150'000'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, WatchdogSeverity::Warning);
    m.check_watchdogs_graduated(out, t0 + 250'000'000);  // fed 2.5 time-outs ago
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, WatchdogSeverity::Expired);
    // The statistic counts watchdogs now expired, not expiry events, so feeding "a" takes it back
    // to 0.
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);
    m.feed_watchdog("a", t0 + 260'000'000);
    EXPECT_EQ(m.get_stats().watchdog_expirations, 0u);
    m.check_watchdogs_graduated(out, t0 + 270'000'000);
    EXPECT_TRUE(out.empty());
    m.feed_watchdog("nobody", t0);  // ignored
    EXPECT_FALSE(m.emergency_stop_latched());
}

TEST(SafetyWatchdogs, OnlyTheFirstCriticalEntryLatches) {
    SafetyMonitor m(100);
    const uint64_t t0 = 1'000'000'000;
    // Added in reverse name order, yet the report lists a_first first. Only that first Critical
    // entry prints the stop line and latches.
    m.add_critical_node("b_second", 10ms, t0);
    m.add_critical_node("a_first", 10ms, t0);
    SafetyMonitor::WatchdogReport out;
    StderrCapture cap;
    // 31 ms is 3.1x the 10 ms time-out of both nodes.
    m.check_watchdogs_graduated(out, t0 + 31'000'000);
    std::string err = cap.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::make_pair(std::string("a_first"), WatchdogSeverity::Critical));
    // The line begins with a space and ends with a newline, matched exactly.
    EXPECT_EQ(err, " EMERGENCY STOP: Critical node a_first watchdog at 3x timeout\n");
    EXPECT_TRUE(m.emergency_stop_latched());
    EXPECT_EQ(m.state(), SafetyState::EmergencyStop);
    StderrCapture again;
    // The stop is already latched, so the Critical grades print nothing more.
    m.check_watchdogs_graduated(out, t0 + 32'000'000);  // a later check grades, latches nothing again
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(again.take(), "");
}

// A tick that alone lasted more than three time-outs is the hang the
// watchdog caught: it feeds nothing, and the watchdog stays expired.
struct TickFeedCase {
    const char* label;
    Nanos tick;
    bool hung;
};

class FeedAfterTick : public testing::TestWithParam<TickFeedCase> {};

TEST_P(FeedAfterTick, OnlyATickWithinThreeTimeoutsFeeds) {
    const TickFeedCase& c = GetParam();
    SafetyMonitor m(100);
    const uint64_t t0 = 1'000'000'000;
    m.add_critical_node("a", 100ms, t0);
    // back is the instant the tick returned, so the tick began at t0, when the watchdog was last
    // fed.
    const uint64_t back = t0 + static_cast<uint64_t>(c.tick.count());
    const std::optional<Nanos> past = m.feed_after_tick("a", c.tick, back);
    // A hang returns the watchdog's time-out (100 ms) and leaves it expired and counted. Otherwise
    // the watchdog is fed at back, and the check at that same instant reports nothing.
    EXPECT_EQ(past, c.hung ? std::optional<Nanos>(100ms) : std::nullopt);
    EXPECT_EQ(m.get_stats().watchdog_expirations, c.hung ? 1u : 0u);
    SafetyMonitor::WatchdogReport out;
    m.check_watchdogs_graduated(out, back);
    EXPECT_EQ(out.empty(), !c.hung);
    EXPECT_EQ(m.feed_after_tick("nobody", 1h, back), std::nullopt);  // no watchdog: nothing to judge
}

// The boundary cases show that only a tick strictly longer than three time-outs counts as a hang:
// 300 ms feeds, 300 ms + 1 ns does not.
INSTANTIATE_TEST_SUITE_P(
    Ticks, FeedAfterTick,
    testing::Values(TickFeedCase{"quick", 1ms, false}, TickFeedCase{"exactly_three_timeouts", 300ms, false},
                    TickFeedCase{"past_three_timeouts", 300ms + 1ns, true}, TickFeedCase{"an_hour", 1h, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A run filtered to some nodes grades only their watchdogs: the others rest
// (not checked, counted or timed, nothing latched) and, graded again, count
// from then.
TEST(SafetyWatchdogs, OnlyTheNodesOfTheRunAreGraded) {
    SafetyMonitor m(100);
    const uint64_t t0 = 1'000'000'000;
    m.add_critical_node("out", 10ms, t0);
    m.add_critical_node("in", 50ms, t0);
    SafetyMonitor::WatchdogReport out;
    m.check_watchdogs_graduated(out, t0 + 25'000'000);
    // At 25 ms, "out" is 2.5x its 10 ms time-out.
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);  // "out", expired before the run
    // Grading only "in" drops "out" from the expiration count and from the shortest time-out, both
    // from this call on.
    m.grade_only_watchdogs(std::vector<std::string>{"in"}, t0 + 25'000'000);
    EXPECT_EQ(m.get_stats().watchdog_expirations, 0u);
    EXPECT_EQ(m.shortest_watchdog_timeout(), 50ms);
    m.check_watchdogs_graduated(out, t0 + 100'000'000);  // "out" 9x past its time-out
    ASSERT_EQ(out.size(), 1u);
    // "in" is at exactly 2x its 50 ms time-out, which is still Warning.
    EXPECT_EQ(out[0], std::make_pair(std::string("in"), WatchdogSeverity::Warning));
    EXPECT_FALSE(m.emergency_stop_latched());

    // "out" now counts from t0 + 200 ms, so 5 ms later it is only 0.5x. "in", never fed, is 4.1x
    // and latches.
    m.grade_only_watchdogs(std::nullopt, t0 + 200'000'000);  // the run ends
    EXPECT_EQ(m.shortest_watchdog_timeout(), 10ms);
    StderrCapture cap;
    m.check_watchdogs_graduated(out, t0 + 205'000'000);
    ASSERT_EQ(out.size(), 1u);  // "out" counts from the run's end
    EXPECT_EQ(out[0], std::make_pair(std::string("in"), WatchdogSeverity::Critical));
    EXPECT_EQ(cap.take(), " EMERGENCY STOP: Critical node in watchdog at 3x timeout\n");
}

// A node a run left behind in a hung tick is away: its watchdog keeps the
// expiration it had (counted), is neither graded nor fed by the next runs,
// and is itself again once the node is registered anew.
TEST(SafetyWatchdogs, AnAwayNodesWatchdogKeepsItsExpirationUntilRegisteredAgain) {
    SafetyMonitor m(100);
    const uint64_t t0 = 1'000'000'000;
    m.add_critical_node("hung", 10ms, t0);
    m.add_critical_node("fine", 50ms, t0);
    SafetyMonitor::WatchdogReport out;
    StderrCapture cap;
    // "hung" is at 3.5x, "fine" at 0.7x.
    m.check_watchdogs_graduated(out, t0 + 35'000'000);  // "hung" 3.5x past: the emergency stop
    EXPECT_EQ(cap.take(), " EMERGENCY STOP: Critical node hung watchdog at 3x timeout\n");
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);
    m.set_watchdog_away("hung");
    m.set_watchdog_away("nobody");  // ignored
    // Ending the run does not rest an away watchdog, so its expiration stays counted.
    m.grade_only_watchdogs(std::nullopt, t0 + 40'000'000);  // the run ends
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);
    // Feeding all skips the away watchdog; only "fine" is fed.
    m.feed_all_watchdogs(t0 + 50'000'000);  // the next run starts
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);
    // The away watchdog is left out of the shortest time-out.
    EXPECT_EQ(m.shortest_watchdog_timeout(), 50ms);
    m.check_watchdogs_graduated(out, t0 + 60'000'000);
    // "hung" is skipped as away, and "fine", fed 10 ms before, is 0.2x of 50 ms.
    EXPECT_TRUE(out.empty());  // not graded
    m.grade_only_watchdogs(std::vector<std::string>{"fine"}, t0 + 60'000'000);
    EXPECT_EQ(m.get_stats().watchdog_expirations, 1u);  // neither rested nor woken

    // Registering again clears the away mark and the expiration, and the time-out counts from this
    // instant.
    m.add_critical_node("hung", 10ms, t0 + 100'000'000);  // back, and registered again
    EXPECT_EQ(m.get_stats().watchdog_expirations, 0u);
    m.grade_only_watchdogs(std::nullopt, t0 + 100'000'000);
    m.feed_watchdog("fine", t0 + 100'000'000);
    // "hung" is 15 ms past a 10 ms time-out (1.5x, Warning); "fine" is 0.3x.
    m.check_watchdogs_graduated(out, t0 + 115'000'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_pair(std::string("hung"), WatchdogSeverity::Warning));
}

TEST(SafetyWatchdogs, ScalingNeverShrinksBelowTheBase) {
    SafetyMonitor m(100);
    const uint64_t t0 = 1'000'000'000;
    m.add_critical_node("a", 10ms, t0);
    // Scaling multiplies the registered base: 10 ms × 2 = 20 ms, so 15 ms is 0.75x.
    m.scale_watchdog("a", 2.0, t0);
    SafetyMonitor::WatchdogReport out;
    m.check_watchdogs_graduated(out, t0 + 15'000'000);
    EXPECT_TRUE(out.empty());  // now 20 ms
    // A factor below 1 acts as 1.0, so 15 ms is 1.5x of 10 ms and one entry appears.
    m.scale_watchdog("a", 0.25, t0);  // treated as 1.0
    m.check_watchdogs_graduated(out, t0 + 15'000'000);
    ASSERT_EQ(out.size(), 1u);
    m.scale_watchdog("a", 1e300, t0);  // clamped, no crash
    // 1000 s later the huge scaled time-out has still not passed.
    m.check_watchdogs_graduated(out, t0 + 1'000'000'000'000);
    EXPECT_TRUE(out.empty());
}

// --- budgets and deadlines
TEST(SafetyBudgets, ViolationsAndTimingRing) {
    SafetyMonitor m(100);
    m.set_tick_budget("a", 1ms);
    // Equal to the budget is within it.
    EXPECT_FALSE(m.check_tick_budget("a", 1ms));  // not strictly longer
    auto v = m.check_tick_budget("a", 1500us);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->node, "a");
    // The excess is the duration minus the budget: 1500 − 1000 = 500 µs.
    EXPECT_EQ(v->excess, 500us);
    // "b" has no budget, but its duration is still recorded, which is why timing lists two nodes.
    EXPECT_FALSE(m.check_tick_budget("b", 5ms));  // no budget: sample only
    EXPECT_EQ(m.get_stats().budget_overruns, 1u);
    auto reports = m.all_node_timing();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, "a");
    EXPECT_EQ(reports[0].budget_overruns, 1u);
    // In microseconds: min 1000, max 1500, count 2, with the middle fields taken from the same two
    // samples.
    EXPECT_EQ(reports[0].stats, (TimingStats{1000, 1500, 1250, 1500, 2}));
}

TEST(SafetyBudgets, RingStatistics) {
    TickTimingRing ring;
    // An empty ring gives all-zero statistics.
    EXPECT_EQ(ring.stats(), TimingStats{});
    ring.record(7);
    EXPECT_EQ(ring.stats(), (TimingStats{7, 7, 7, 7, 1}));
    TickTimingRing hundred;
    // Recording runs from 100 down to 1, yet min is 1 and max 100, whatever the order.
    for (uint64_t v = 100; v >= 1; --v) hundred.record(v);
    EXPECT_EQ(hundred.stats(), (TimingStats{1, 100, 50, 100, 100}));  // p99 at index 99
    TickTimingRing wrapped;
    for (uint64_t v = 0; v < 2000; ++v) wrapped.record(v);
    TimingStats s = wrapped.stats();
    EXPECT_EQ(s.count, 2000u);
    // The ring keeps the newest 1024 values: 2000 − 1024 = 976 is the oldest left. count still
    // reports all 2000.
    EXPECT_EQ(s.min_us, 976u);  // the newest 1024
    EXPECT_EQ(s.max_us, 1999u);
}

TEST(SafetyDeadlines, MissLimitLatchesTheEmergencyStop) {
    // With a limit of 1, the first miss reaches it.
    SafetyMonitor m(1);
    StderrCapture cap;
    m.record_deadline_miss("a");
    EXPECT_EQ(cap.take(), " EMERGENCY STOP: node 'a' missed its deadline 1 times consecutively (limit 1)\n");
    EXPECT_TRUE(m.emergency_stop_latched());
    // The reason is kept without the printed prefix and is read through a free function, without
    // the monitor.
    EXPECT_EQ(pending_local_estop(), "node 'a' missed its deadline 1 times consecutively (limit 1)");
}

TEST(SafetyDeadlines, ScatteredMissesDoNotAccumulate) {
    // Two misses never reach the limit of 3, because each met deadline resets the streak.
    SafetyMonitor m(3);
    for (int i = 0; i < 10; ++i) {
        m.record_deadline_miss("a");
        m.record_deadline_miss("a");
        EXPECT_EQ(m.consecutive_misses("a"), 2u);
        m.record_deadline_met("a");
        EXPECT_EQ(m.consecutive_misses("a"), 0u);
    }
    EXPECT_FALSE(m.emergency_stop_latched());
    // The totals count every miss (20), though the streak never passes 2.
    EXPECT_EQ(m.get_stats().deadline_misses, 20u);
    EXPECT_EQ(m.all_node_timing()[0].deadline_misses, 20u);
    // A met deadline for an unknown node adds no timing entry.
    m.record_deadline_met("never_missed");  // creates nothing
    EXPECT_EQ(m.all_node_timing().size(), 1u);
}

TEST(SafetyDeadlines, InBudgetTickClearsMissesButNotTheLevel) {
    SafetyMonitor m(100);
    m.set_tick_budget("a", 1ms);
    for (int i = 0; i < 12; ++i) m.record_deadline_miss("a");
    // 12 misses stay under the limit of 100, so there is no latch, only isolation.
    EXPECT_EQ(m.evaluate_degradation("a", m.consecutive_misses("a"), 100.0), Act::isolate("a"));
    // A tick within its 1 ms budget resets the consecutive misses.
    EXPECT_FALSE(m.check_tick_budget("a", 500us));
    EXPECT_EQ(m.consecutive_misses("a"), 0u);
    // The level is kept, so 10 misses, below the isolation already held, give none.
    EXPECT_EQ(m.evaluate_degradation("a", 10, 100.0), Act::none());  // still isolated
}

// --- emergency stop and hooks
TEST(SafetyEstop, SecondTriggerPrintsAgainButKeepsTheFirstReason) {
    SafetyMonitor m(100);
    // The trigger acts on this monitor's latch, like trigger_emergency_stop.
    EstopTrigger t = m.estop_trigger();
    StderrCapture cap;
    t.trigger("first reason");
    m.trigger_emergency_stop("second reason");
    // Every trigger prints, but the pending reason stays the first one.
    EXPECT_EQ(cap.take(), " EMERGENCY STOP: first reason\n EMERGENCY STOP: second reason\n");
    EXPECT_EQ(pending_local_estop(), "first reason");
    EXPECT_EQ(m.get_stats().state, SafetyState::EmergencyStop);
}

TEST(SafetyHooks, SafeStateAndEmergencyStopFromOutside) {
    auto m = std::make_shared<SafetyMonitor>(100);
    // The hooks are process-wide, so request_safe_state and request_emergency_stop reach this
    // monitor with no reference to it.
    m->install_safe_state_hook();
    m->install_emergency_stop_hook();
    StderrCapture cap;
    EXPECT_TRUE(request_safe_state("operator"));
    EXPECT_EQ(m->state(), SafetyState::SafeState);
    // The request is taken once: true, then false.
    EXPECT_TRUE(m->take_safe_state_request());
    EXPECT_FALSE(m->take_safe_state_request());
    EXPECT_TRUE(request_emergency_stop("bumper"));
    EXPECT_TRUE(m->emergency_stop_latched());
    // The emergency stop is final: a later safe-state request keeps it.
    EXPECT_TRUE(request_safe_state("late"));
    EXPECT_EQ(m->state(), SafetyState::EmergencyStop);
    EXPECT_EQ(cap.take(),
              " SAFE STATE (external): operator — nodes safing, scheduler continues\n"
              " EMERGENCY STOP (external): bumper\n"
              " SAFE STATE (external): late — nodes safing, scheduler continues\n");

    // A newer monitor's installation replaces the hook.
    auto newer = std::make_shared<SafetyMonitor>(100);
    // The request now reaches the newer monitor.
    newer->install_safe_state_hook();
    StderrCapture cap2;
    request_safe_state("again");
    (void)cap2.take();
    EXPECT_EQ(newer->state(), SafetyState::SafeState);
}

TEST(SafetyStats, CountsAndCriticalList) {
    SafetyMonitor m(100);
    m.add_critical_node("a", 1s);
    // Adding the same node twice is accepted; afterwards only membership is checked.
    m.add_critical_node("a", 1s);
    EXPECT_TRUE(m.is_critical_node("a"));
    EXPECT_FALSE(m.is_critical_node("b"));
    // Counting an activation leaves the state Normal.
    m.add_degrade_activation();
    SafetyStats s = m.get_stats();
    EXPECT_EQ(s.state, SafetyState::Normal);
    EXPECT_EQ(s.degrade_activations, 1u);
    EXPECT_EQ(safety_state_name(s.state), "Normal");
}

}  // namespace
}  // namespace tavik
