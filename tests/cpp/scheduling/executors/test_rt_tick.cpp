// The handling of one real-time node in one cycle: gates, budget and deadline
// policies, safe mode, panics, rate limits and the tick number recorded.
// Deadline misses are provoked through the cycle's wake lateness, so no test
// depends on how long a sleep takes; budget cases use wide margins.
#include <gtest/gtest.h>

#include <thread>

#include "executor_fixture.hpp"
#include "scheduling/executors/rt_alloc_context.hpp"
#include "scheduling/executors/rt_tick.hpp"

namespace tavik::test {
namespace {

struct RtNodeTest : testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    SharedMonitors m = make_monitors({"n"});
    RunningFlag running = make_running();
    bool armed = false;

    void SetUp() override { (void)ring_lines(); }

    // One cycle; `late` is the wake lateness that started it.
    void cycle(RegisteredNode& n, Nanos late = Nanos(0), Nanos period = 1ms) {
        handle_rt_node(n, armed, RtCycle{mono_now(), period, static_cast<uint64_t>(late.count())}, m, running);
    }
};

struct BudgetCase {
    const char* label;
    BudgetPolicy policy;
    Nanos budget;
    Nanos tick;
    bool stopped;
    bool keeps_running;
    const char* line;
};

class RtBudget : public RtNodeTest, public testing::WithParamInterface<BudgetCase> {};

TEST_P(RtBudget, ViolationsFollowTheEnforcementPolicy) {
    const BudgetCase& c = GetParam();
    RegisteredNode n = make_node("n", script, [&](NodeRegistration& r) {
        r.budget = c.budget;
        r.deadline = 10s;
        r.budget_enforcement = c.policy;
    });
    script->on_tick = [t = c.tick] { std::this_thread::sleep_for(t); };
    cycle(n);
    EXPECT_EQ(n.timing.budget_overruns, 1u);
    EXPECT_EQ(n.stopped, c.stopped);
    EXPECT_EQ(script->shutdowns, c.stopped ? 1 : 0);
    EXPECT_EQ(n.shut_down, c.stopped);
    EXPECT_EQ(running->load(), c.keeps_running);
    EXPECT_EQ(m.safety_monitor->emergency_stop_latched(), !c.keeps_running);
    const auto lines = ring_lines();
    EXPECT_TRUE(has_line_with(lines, "[RT-thread] budget violation in 'n': ")) << testing::PrintToString(lines);
    EXPECT_TRUE(has_line_with(lines, c.line)) << testing::PrintToString(lines);
    if (c.stopped) {
        cycle(n);
        EXPECT_EQ(script->ticks, 1);  // never ticked again
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RtBudget,
    testing::Values(BudgetCase{"none", BudgetPolicy::None, 1ms, 5ms, false, true, "budget violation"},
                    // Over its budget by a sleep's lower bound, and half a second
                    // short of twice it: a loaded machine that wakes the tick late
                    // still leaves it below.
                    BudgetCase{"stop_below_twice", BudgetPolicy::StopNode, 500ms, 510ms, false, true,
                               "budget violation"},
                    BudgetCase{"stop_above_twice", BudgetPolicy::StopNode, 1ms, 5ms, true, true,
                               "[RT-thread] BUDGET ENFORCE: 'n' exceeded 2x budget ("},
                    BudgetCase{"emergency_stop", BudgetPolicy::EmergencyStop, 1ms, 5ms, true, false,
                               "[RT-thread] BUDGET E-STOP: 'n' budget violation ("}),
    [](const auto& info) { return std::string(info.param.label); });

// The misses come from the wake lateness, the ticks themselves are short:
// a budget as long as the deadline is never overrun.
RegisteredNode deadline_node(const std::shared_ptr<Script>& s, Miss miss) {
    return make_node("n", s, [miss](NodeRegistration& r) {
        r.budget = 10ms;
        r.deadline = 10ms;
        r.on_miss = miss;
    });
}

TEST_F(RtNodeTest, SkipPolicySkipsTheNextDueCycleOnly) {
    RegisteredNode n = deadline_node(script, Miss::Skip);
    cycle(n, 20ms);
    EXPECT_EQ(script->ticks, 1);
    EXPECT_TRUE(n.skip_next);
    EXPECT_EQ(n.timing.deadline_misses, 1u);
    cycle(n);
    EXPECT_EQ(script->ticks, 1);
    EXPECT_FALSE(n.skip_next);
    cycle(n);
    EXPECT_EQ(script->ticks, 2);
    EXPECT_TRUE(has_line_with(ring_lines(), "[RT-thread] Deadline miss in 'n': "));
}

TEST_F(RtNodeTest, SafeModeIsEnteredOnceAndLeftOnTheFirstMetDeadline) {
    RegisteredNode n = deadline_node(script, Miss::SafeMode);
    cycle(n, 20ms);
    cycle(n, 20ms);
    EXPECT_TRUE(n.in_safe_mode);
    EXPECT_EQ(script->safe_states, 1);
    cycle(n);
    EXPECT_FALSE(n.in_safe_mode);
    const auto lines = ring_lines();
    EXPECT_TRUE(has_line_with(lines, "[RT-thread] SafeMode: 'n' entering safe state after deadline miss"));
    EXPECT_TRUE(has_line_with(lines, "[RT-thread] SafeMode: 'n' met its deadline again, leaving safe state"));
}

TEST_F(RtNodeTest, StopPolicyLatchesTheEmergencyStopAndEndsTheRun) {
    RegisteredNode n = deadline_node(script, Miss::Stop);
    cycle(n, 20ms);
    EXPECT_FALSE(running->load());
    EXPECT_TRUE(m.safety_monitor->emergency_stop_latched());
    EXPECT_TRUE(has_line_with(ring_lines(), "[RT-thread] Emergency stop triggered by 'n'"));
}

TEST_F(RtNodeTest, AMetDeadlineEndsTheRunOfConsecutiveMisses) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) { r.deadline = 10ms; });
    cycle(n, 20ms);
    cycle(n, 20ms);
    EXPECT_EQ(m.safety_monitor->consecutive_misses("n"), 2u);
    cycle(n);
    EXPECT_EQ(m.safety_monitor->consecutive_misses("n"), 0u);
    EXPECT_EQ(n.timing.deadline_misses, 2u);
}

TEST_F(RtNodeTest, WithoutVerboseMissesAreCountedButNotReported) {
    m.verbose = false;
    RegisteredNode n = deadline_node(script, Miss::Warn);
    cycle(n, 20ms);
    EXPECT_EQ(n.timing.deadline_misses, 1u);
    EXPECT_TRUE(ring_lines().empty());
}

TEST_F(RtNodeTest, RepeatedLinesAreLimitedToOnePerSecond) {
    RegisteredNode n = deadline_node(script, Miss::Warn);
    for (int i = 0; i < 20; ++i) cycle(n, 20ms);
    size_t misses = 0;
    for (const auto& l : ring_lines()) misses += l.find("Deadline miss in 'n'") != std::string::npos;
    EXPECT_EQ(misses, 1u);
    EXPECT_EQ(n.suppressed_reports[static_cast<size_t>(RtReport::DeadlineMiss)], 19u);
}

TEST_F(RtNodeTest, RateGatingAllowsHalfAChainPeriodOfTolerance) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) { r.rate_hz = 100.0; });
    // A 100 Hz node on a 5 ms chain is due 7.5 ms after its last tick.
    n.last_dispatch_at = mono_now() - 6ms;
    cycle(n, 0ms, 5ms);
    EXPECT_EQ(script->ticks, 0);
    n.last_dispatch_at = mono_now() - 8ms;
    cycle(n, 0ms, 5ms);
    EXPECT_EQ(script->ticks, 1);
}

// Once isolated and safed - by the degradation ladder after ten consecutive
// deadline misses on this thread, or by its watchdog through the control
// map - a node ticks only on every 100th cycle, its probe tick, late or not.
class RtIsolation : public RtNodeTest, public testing::WithParamInterface<bool> {};

TEST_P(RtIsolation, AnIsolatedNodeTicksOnlyOnItsProbeCycles) {
    const bool by_ladder = GetParam();
    // 1 kHz on a 10 ms chain: the rate the ladder halves it to never gates it.
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) {
        r.rate_hz = 1000.0;
        r.deadline = 10ms;
    });
    const Nanos late = by_ladder ? 20ms : 0ms;
    for (int i = 0; i < 10; ++i) cycle(n, late, 10ms);
    if (!by_ladder) {
        m.control_map->set_health("n", NodeHealthState::Isolated);
        m.control_map->request_safe_state("n");
    }
    cycle(n, late, 10ms);  // safed here by the watchdog's request, or already by the ladder
    EXPECT_EQ(script->ticks, 10);
    EXPECT_EQ(script->safe_states, 1);
    EXPECT_EQ(by_ladder ? n.health.load() : m.control_map->health("n"), NodeHealthState::Isolated);
    std::vector<int> ticked_at;
    for (int c = 2; c <= 250; ++c) {
        const int before = script->ticks;
        cycle(n, late, 10ms);
        if (script->ticks != before) ticked_at.push_back(c);
    }
    EXPECT_EQ(ticked_at, (std::vector<int>{100, 200}));
    EXPECT_FALSE(n.stopped);
    EXPECT_EQ(script->safe_states, 1);
    EXPECT_TRUE(has_line_with(ring_lines(), "[HEALTH] probe tick for suppressed node 'n' (Isolated)"));
}

INSTANTIATE_TEST_SUITE_P(How, RtIsolation, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "by_the_ladder" : "by_its_watchdog"; });

// A tick back after more than three watchdog time-outs is the hang the
// watchdog caught: a failed tick, the watchdog left expired, the node
// isolated and its safe state entered before its next tick - once, although
// the watchdog asked for it during the hang too.
TEST_F(RtNodeTest, ATickThatHungPastItsWatchdogIsAFailedTickOfAnIsolatedNode) {
    RegisteredNode n = make_node("n", script);
    m.safety_monitor->add_critical_node("n", 1ms);
    script->on_tick = [&] {
        std::this_thread::sleep_for(5ms);
        m.control_map->request_safe_state("n");
    };
    cycle(n);
    EXPECT_EQ(n.health.load(), NodeHealthState::Isolated);
    EXPECT_EQ(m.control_map->health("n"), NodeHealthState::Isolated);
    EXPECT_EQ(n.info->metrics.failed_ticks, 1u);
    EXPECT_EQ(n.info->metrics.successful_ticks, 0u);
    EXPECT_EQ(m.safety_monitor->get_stats().watchdog_expirations, 1u);
    EXPECT_TRUE(has_line_with(ring_lines(), " Watchdog critical: 'n' returned from a hung tick (Watchdog: tick ran "));
    for (int i = 0; i < 10; ++i) cycle(n);
    EXPECT_EQ(script->safe_states, 1);
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(m.safety_monitor->get_stats().watchdog_expirations, 1u);
}

TEST_F(RtNodeTest, PausedAndNotInitialisedNodesAreNotTicked) {
    RegisteredNode n = make_node("n", script);
    m.control_map->set_paused("n", true);
    cycle(n);
    EXPECT_EQ(script->ticks, 0);
    EXPECT_FALSE(n.stopped);
    m.control_map->set_paused("n", false);
    n.initialized = false;
    cycle(n);
    EXPECT_EQ(script->ticks, 0);
    EXPECT_FALSE(n.stopped);
}

TEST_F(RtNodeTest, RepeatedPanicsMarkTheNodeUnhealthyAndOnErrorPanicsAreReported) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) { r.failure_policy = FailurePolicy::ignore(); });
    script->on_tick = [] { throw std::runtime_error("boom"); };
    cycle(n);
    cycle(n);
    EXPECT_EQ(n.health.load(), NodeHealthState::Healthy);
    cycle(n);
    EXPECT_EQ(n.health.load(), NodeHealthState::Unhealthy);
    EXPECT_EQ(m.control_map->health("n"), NodeHealthState::Unhealthy);
    ASSERT_EQ(script->errors.size(), 3u);
    EXPECT_EQ(script->errors[0], "[RT-thread] Node 'n' panicked: boom");
    EXPECT_TRUE(running->load());
    EXPECT_EQ(m.profiler->snapshot().at("n").failures, 3u);
}

TEST_F(RtNodeTest, AFatalPolicyEndsTheRun) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) { r.failure_policy = FailurePolicy::fatal(); });
    script->on_tick = [] { throw 7; };
    cycle(n);
    EXPECT_FALSE(running->load());
    EXPECT_EQ(script->errors.at(0), "[RT-thread] Node 'n' panicked (unknown)");
}

TEST_F(RtNodeTest, AFailureBackOffArmsTheNodeAndHoldsItBack) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) {
        r.failure_policy = FailurePolicy::skip(1, WideDuration::from_nanos(10s));
        r.budget = 5s;
        r.deadline = 10s;
        r.no_alloc = true;
    });
    bool marked = false;
    script->on_tick = [&] {
        marked = rt_alloc_context().active;
        if (script->ticks == 1) throw std::runtime_error("once");
    };
    cycle(n);
    EXPECT_FALSE(armed);
    cycle(n);  // cooling down
    EXPECT_EQ(script->ticks, 1);
    EXPECT_TRUE(armed);
    n.failure_handler.emplace(FailurePolicy::ignore());
    cycle(n);
    EXPECT_EQ(script->ticks, 2);
    EXPECT_TRUE(marked);  // an armed no_alloc node ticks inside the allocation context
    EXPECT_FALSE(rt_alloc_context().active);
}

TEST_F(RtNodeTest, AFailedRestartIsRetriedBeforeAnyTick) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) {
        r.failure_policy = FailurePolicy::restart(5, WideDuration::from_nanos(0ns));
    });
    bool init_ok = false;
    script->on_init = [&]() -> TResult<> {
        if (init_ok) return {};
        return err(TavikError::internal("device busy"));
    };
    script->on_tick = [&] {
        if (script->ticks == 1) throw std::runtime_error("lost the device");
    };
    Console quiet;
    cycle(n);  // fails; the restart's init fails too
    EXPECT_TRUE(n.restart_pending);
    cycle(n);  // init again, fails again: still no tick
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(script->inits, 2);
    init_ok = true;
    cycle(n);
    EXPECT_FALSE(n.restart_pending);
    EXPECT_EQ(script->inits, 3);
    EXPECT_EQ(script->ticks, 2);
}

TEST_F(RtNodeTest, TheRecorderGetsTheSchedulersTickCount) {
    RegisteredNode n = make_node("n", script);
    auto log = std::make_unique<TickLog>();
    TickLog* seen = log.get();
    n.recorder = std::move(log);
    auto ticks = std::make_shared<std::atomic<uint64_t>>(42);
    m.tick_count = ticks;
    cycle(n);
    ticks->store(43);
    cycle(n);
    EXPECT_EQ(seen->begun, (std::vector<uint64_t>{42, 43}));
    EXPECT_EQ(seen->durations.size(), 2u);
}

TEST_F(RtNodeTest, AFailureOutsideTheTickStopsOnlyThatNode) {
    RegisteredNode n = make_node("n", script);
    auto log = std::make_unique<TickLog>();
    log->throw_on_begin = true;
    n.recorder = std::move(log);
    cycle(n);
    EXPECT_TRUE(n.stopped);
    EXPECT_TRUE(armed);
    EXPECT_EQ(script->ticks, 0);
    EXPECT_TRUE(running->load());
    EXPECT_TRUE(has_line_with(ring_lines(), "[RT-thread] Infrastructure panic for 'n' — node stopped"));
}

TEST_F(RtNodeTest, ASuccessfulTickFeedsTheWatchdogAndTheNodeRecord) {
    RegisteredNode n = make_node("n", script, [](NodeRegistration& r) { r.rate_hz = r.timing_rate_hz = 100.0; });
    ASSERT_TRUE(n.is_rt);
    n.last_dispatch_at.reset();
    m.safety_monitor->add_critical_node("n", 5s, 1);
    cycle(n);
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(n.info->metrics.total_ticks, 1u);
    EXPECT_EQ(n.info->state.kind(), NodeState::Kind::Running);
    EXPECT_EQ(n.timing.count, 1u);
    SafetyMonitor::WatchdogReport report;
    m.safety_monitor->check_watchdogs_graduated(report, mono_now_ns() + 1'000'000'000);
    EXPECT_TRUE(report.empty());  // fed just now, 5 s time-out
}

}  // namespace
}  // namespace tavik::test
