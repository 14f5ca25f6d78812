// Tick outcomes through tick_once, as a table: failures under each failure
// policy, budget overruns under each budget policy, deadline misses under
// each miss policy. Each step runs one tick_once on simulated time and
// compares the console lines it printed.
#include <algorithm>

#include "core/unix_time.hpp"
#include "messages/control.hpp"
#include "scheduler_fixture.hpp"
#include "support/test_env.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace test;

// One scripted tick, its setup and what it must print. Tables build each Step positionally, so the
// field order is takes, panics, advance_before, error, out, err_contains, ticks_after; reordering
// fields silently changes every case.
struct Step {
    // What the node's tick does: take this long, then throw when `panics`.
    Nanos takes{0};
    // Thrown only after `takes` has elapsed, so a tick can both overrun and fail, as the
    // emergency-stop budget case needs.
    bool panics = false;
    Nanos advance_before{0};  // simulated time passing before the step
    const char* error = nullptr;  // expected tick_once error text, if any
    std::vector<std::string> out;  // expected standard output lines, exactly
    std::vector<std::string> err_contains;  // lines expected on standard error
    int ticks_after = -1;  // the node's tick count after the step (-1: not checked)
};

// One parameterised run: a label for the test name, a registration tweak, the ordered steps, and
// an optional final check on the scheduler and script.
struct OutcomeCase {
    const char* label;
    // May be empty; the first case registers the node with its defaults.
    std::function<void(NodeRegistration&)> setup;
    std::vector<Step> steps;
    // Null when the per-step lines and tick counts already say everything.
    std::function<void(SimScheduler&, const Script&)> check;
};

class TickOutcome : public testing::TestWithParam<OutcomeCase> {};

// Runs every step in order on one scheduler, so state such as back-off, skip counts, consecutive
// misses and safe mode carries from step to step.
TEST_P(TickOutcome, Steps) {
    const OutcomeCase& c = GetParam();
    SimScheduler s;
    auto script = std::make_shared<Script>();
    // Locals captured by reference in on_tick; each step rewrites them before its tick, so the
    // single registered callback follows the table.
    Nanos takes{0};
    bool panics = false;
    // Advancing simulated time inside the tick is what the scheduler measures as its duration,
    // e.g. takes = 1500us yields "1.5ms > 1ms" against a 1 ms budget.
    script->on_tick = [&, t = s.time] {
        t->advance(takes);
        if (panics) throw std::runtime_error("boom");
    };
    s.add("n", c.setup, script);
    {
        // Initialisation output is swallowed here so that step 0's expected lines hold only what
        // its tick printed.
        Console quiet;
        s.sched.finalize_and_init();
    }
    int i = 0;
    for (const Step& step : c.steps) {
        // Tags every failure with the step's index, since many steps share the same expectations.
        SCOPED_TRACE("step " + std::to_string(i++));
        takes = step.takes;
        panics = step.panics;
        // Moves the clock between ticks without running the node; back-off and cool-down windows
        // are crossed this way.
        s.time->advance(step.advance_before);
        Console console;
        TResult<> r = s.sched.tick_once();
        // Collects the captured lines; console.out and console.err are only read after this.
        console.take();
        if (step.error) {
            ASSERT_FALSE(r.ok());
            // Matches a substring, so the expected text need not be the whole error message.
            EXPECT_NE(r.error().to_string().find(step.error), std::string::npos) << r.error().to_string();
        } else {
            EXPECT_TRUE(r.ok()) << r.error().to_string();
        }
        // Standard output must match exactly and in order, so an empty `out` asserts that the tick
        // printed nothing.
        EXPECT_EQ(console.out, step.out);
        // Standard error is only checked for containment, because other lines may appear there.
        for (const std::string& want : step.err_contains) {
            EXPECT_TRUE(std::find(console.err.begin(), console.err.end(), want) != console.err.end())
                << "missing on stderr: " << want;
        }
        if (step.ticks_after >= 0) {
            EXPECT_EQ(script->ticks, step.ticks_after);
        }
    }
    // Runs after all steps, so it sees the accumulated metrics and counters.
    if (c.check) c.check(s, *script);
}

// 100 ms, as the restart case's steps show: two 50 ms advances reach the end of the back-off.
const WideDuration k100ms{0, 100'000'000};

// The 50 ms deadline is far above every tick here (at most 2.5 ms), so only the budget check can
// react.
auto rt_budget(Nanos budget, BudgetPolicy policy) {
    return [=](NodeRegistration& r) {
        r.budget = budget;
        r.deadline = 50ms;
        r.budget_enforcement = policy;
    };
}

// A deadline without a budget: no budget check comes between.
auto rt_deadline(Nanos deadline, Miss miss) {
    // No budget is set, so a 3 ms tick against a 2 ms deadline reaches only the miss policy.
    return [=](NodeRegistration& r) {
        r.deadline = deadline;
        r.on_miss = miss;
    };
}

// Worked traces: restart waits 50 + 50 ms before the second tick runs; skip(2, 1 s) ticks twice,
// skips at 999 ms, and ticks again at 1000 ms; StopNode acts only when 2.5 ms exceeds twice the 1
// ms budget; scattered misses go 3, 3, fine, 3, 3, so the count restarts and ends at 2, printing
// no Degradation line.
INSTANTIATE_TEST_SUITE_P(
    Table, TickOutcome,
    testing::Values(
        OutcomeCase{"panic_without_policy_keeps_ticking",
                    {},
                    {{0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 1},
                     {0ns, false, 0ns, nullptr, {}, {}, 2}},
                    [](SimScheduler& s, const Script& sc) {
                        // The script's error handler saw the panic once.
                        EXPECT_EQ(sc.errors, std::vector<std::string>{"Node panicked: boom"});
                        const NodeInfo& info = *s.node("n").info;
                        // One failed and one successful tick, matching the two steps.
                        EXPECT_EQ(info.metrics.failed_ticks, 1u);
                        EXPECT_EQ(info.metrics.errors_count, 1u);  // counted once, not again by the state change
                        EXPECT_EQ(info.metrics.successful_ticks, 1u);
                        // The node stays in an error state after a later good tick, while the run
                        // keeps going.
                        EXPECT_EQ(info.state, NodeState::error("Node panicked: boom"));
                        // The state before the error is Running, not an init state.
                        EXPECT_EQ(info.previous_state, NodeState(NodeState::Kind::Running));
                        // Without a failure policy a panic leaves the run flag up.
                        EXPECT_TRUE(s.sched.run_state.running()->load());
                    }},
        OutcomeCase{"fatal_stops_the_run",
                    [](NodeRegistration& r) { r.failure_policy = FailurePolicy::fatal(); },
                    {{0ns, true, 0ns, "Fatal node failure during tick_once",
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 1}},
                    [](SimScheduler& s, const Script& sc) {
                        // Fatal drives the failed node to its safe state once before the run flag
                        // drops.
                        EXPECT_EQ(sc.safe_states, 1);
                        EXPECT_FALSE(s.sched.run_state.running()->load());
                    }},
        OutcomeCase{"restart_reinitialises_after_a_backoff",
                    [](NodeRegistration& r) { r.failure_policy = FailurePolicy::restart(3, k100ms); },
                    {{0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 1},
                     {0ns, false, 50ms, nullptr, {}, {}, 1},     // backing off
                     {0ns, false, 50ms, nullptr, {}, {}, 2}},    // 100 ms passed
                    [](SimScheduler&, const Script& sc) { EXPECT_EQ(sc.inits, 2); }},
        OutcomeCase{"skip_cools_down_after_its_limit",
                    [](NodeRegistration& r) { r.failure_policy = FailurePolicy::skip(2, WideDuration{1, 0}); },
                    {{0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 1},
                     {0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 2},
                     {0ns, false, 999ms, nullptr, {}, {}, 2},
                     {0ns, false, 1ms, nullptr, {}, {}, 3}}, nullptr},
        OutcomeCase{"ignore_keeps_ticking",
                    [](NodeRegistration& r) { r.failure_policy = FailurePolicy::ignore(); },
                    {{0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 1},
                     {0ns, true, 0ns, nullptr,
                      {"Node 'n' panicked during execution", " Node 'n' failed: Node panicked: boom"}, {}, 2}},
                    nullptr},
        OutcomeCase{"budget_overrun_is_reported",
                    rt_budget(1ms, BudgetPolicy::None),
                    {{1500us, false, 0ns, nullptr, {" budget violation in n: 1.5ms > 1ms"}, {}, 1},
                     {500us, false, 0ns, nullptr, {}, {}, 2}},
                    [](SimScheduler& s, const Script&) {
                        // The overrun is counted both per node and by the safety monitor, once
                        // each.
                        EXPECT_EQ(s.node("n").timing.budget_overruns, 1u);
                        // The 500us second step adds no overrun, so both counts stay at 1.
                        EXPECT_EQ(s.sched.monitors.safety->get_stats().budget_overruns, 1u);
                    }},
        OutcomeCase{"budget_stop_node_past_twice_the_budget",
                    rt_budget(1ms, BudgetPolicy::StopNode),
                    {{1500us, false, 0ns, nullptr, {" budget violation in n: 1.5ms > 1ms"}, {}, 1},
                     {2500us, false, 0ns, nullptr,
                      {" budget violation in n: 2.5ms > 1ms",
                       " BUDGET ENFORCE: 'n' exceeded 2x budget (2.5ms > 2ms) — node stopped"},
                      {}, 2},
                     {0ns, false, 0ns, nullptr, {}, {}, 2}},
                    [](SimScheduler& s, const Script& sc) {
                        // The node is shut down once; the third step's tick count staying at 2
                        // shows it is no longer ticked.
                        EXPECT_EQ(sc.shutdowns, 1);
                        EXPECT_TRUE(s.node("n").stopped);
                    }},
        OutcomeCase{"budget_emergency_stop_ends_the_cycle_before_the_failure_policy",
                    [](NodeRegistration& r) {
                        // Applies the budget settings, then layers a fatal failure policy on top,
                        // so the same tick both panics and overruns.
                        rt_budget(1ms, BudgetPolicy::EmergencyStop)(r);
                        r.failure_policy = FailurePolicy::fatal();
                    },
                    {{1500us, true, 0ns, "Fatal node failure during tick_once",
                      {"Node 'n' panicked during execution", " budget violation in n: 1.5ms > 1ms",
                       " BUDGET E-STOP: 'n' budget violation (1.5ms > 1ms) — triggering emergency stop",
                       "Emergency stop activated - shutting down scheduler"},
                      {" EMERGENCY STOP: Node n exceeded tick budget: 1.5ms > 1ms"}, 1}},
                    [](SimScheduler& s, const Script& sc) {
                        EXPECT_TRUE(sc.errors.empty());  // the panic was not handled
                        EXPECT_EQ(sc.safe_states, 1);    // the cycle cut short still safes the node
                        EXPECT_TRUE(s.sched.monitors.safety->emergency_stop_latched());
                    }},
        OutcomeCase{"deadline_miss_warns",
                    rt_deadline(2ms, Miss::Warn),
                    {{3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 1}},
                    [](SimScheduler& s, const Script&) { EXPECT_EQ(s.node("n").timing.deadline_misses, 1u); }},
        OutcomeCase{"deadline_skip_skips_one_tick",
                    rt_deadline(2ms, Miss::Skip),
                    {{3ms, false, 0ns, nullptr,
                      {" Deadline miss in n: 3ms > 2ms", " Deadline policy: skipping 'n' for one tick"}, {}, 1},
                     {0ns, false, 0ns, nullptr, {}, {}, 1},
                     {0ns, false, 0ns, nullptr, {}, {}, 2}}, nullptr},
        OutcomeCase{"deadline_safe_mode_enters_once_and_leaves",
                    rt_deadline(2ms, Miss::SafeMode),
                    {{3ms, false, 0ns, nullptr,
                      {" Deadline miss in n: 3ms > 2ms", " Deadline policy: 'n' entering safe state"}, {}, 1},
                     {3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 2},
                     {3ms, false, 0ns, nullptr,
                      {" Deadline miss in n: 3ms > 2ms",
                       " Degradation: 'n' — sustained timing violations, monitoring"},
                      {}, 3},
                     {1ms, false, 0ns, nullptr, {" Deadline policy: 'n' met its deadline again, leaving safe state"}, {}, 4}},
                    [](SimScheduler& s, const Script& sc) {
                        // Safe mode is entered once across three consecutive misses, not once per
                        // miss; the 1 ms fourth tick leaves it.
                        EXPECT_EQ(sc.safe_states, 1);
                        // The third consecutive miss is what prints the single degradation line.
                        EXPECT_EQ(s.sched.monitors.safety->get_stats().degrade_activations, 1u);
                    }},
        OutcomeCase{"deadline_stop_latches_the_emergency_stop",
                    rt_deadline(2ms, Miss::Stop),
                    {{3ms, false, 0ns, "Fatal node failure during tick_once",
                      {" Deadline miss in n: 3ms > 2ms", " Deadline policy: emergency stop triggered by 'n'",
                       "Emergency stop activated - shutting down scheduler"},
                      {" EMERGENCY STOP: Deadline miss in 'n': 3ms > 2ms"}, 1}},
                    [](SimScheduler&, const Script& sc) { EXPECT_EQ(sc.safe_states, 1); }},
        OutcomeCase{"scattered_deadline_misses_do_not_climb_the_ladder",
                    rt_deadline(2ms, Miss::Warn),
                    {{3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 1},
                     {3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 2},
                     {1ms, false, 0ns, nullptr, {}, {}, 3},
                     {3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 4},
                     {3ms, false, 0ns, nullptr, {" Deadline miss in n: 3ms > 2ms"}, {}, 5}},
                    [](SimScheduler& s, const Script&) { EXPECT_EQ(s.sched.monitors.safety->consecutive_misses("n"), 2u); }}),
    [](const auto& info) { return std::string(info.param.label); });

// A restart whose init keeps failing keeps the node off the tick path: init
// is retried after each back-off, each failure counts, and the policy ends
// the run once it gives up.
TEST(TickOutcomeRestart, FailingReinitKeepsTheNodeGated) {
    SimScheduler s;
    auto script = std::make_shared<Script>();
    // Every tick throws, so each restart is triggered by the same panic.
    script->on_tick = [] { throw std::runtime_error("boom"); };
    // Only the first init succeeds; every reinit the restart policy attempts fails.
    script->on_init = [sc = script.get()]() -> TResult<> {
        if (sc->inits == 1) return {};
        return err(TavikError(ConfigError::Other{"sensor unplugged"}));
    };
    // Two retries with a 100 ms back-off; the later steps show the second wait is 200 ms (150 +
    // 50).
    s.add("n", [](NodeRegistration& r) { r.failure_policy = FailurePolicy::restart(2, WideDuration{0, 100'000'000}); },
          script);
    Console console;
    ASSERT_TRUE(s.sched.tick_once().ok());  // init, tick fails, restart's init fails
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(script->inits, 2);
    EXPECT_EQ(script->safe_states, 1);
    // Exactly one back-off has passed, so the first retry of init runs on this tick.
    s.time->advance(100ms);
    ASSERT_TRUE(s.sched.tick_once().ok());  // init retried, fails again: second failure
    EXPECT_EQ(script->ticks, 1);
    EXPECT_EQ(script->inits, 3);
    // 150 ms is short of the 200 ms second back-off, so nothing is retried.
    s.time->advance(150ms);
    ASSERT_TRUE(s.sched.tick_once().ok());  // still within the 200 ms back-off
    EXPECT_EQ(script->inits, 3);
    // Brings the wait to 200 ms; this attempt exhausts the two retries.
    s.time->advance(50ms);
    ASSERT_TRUE(s.sched.tick_once().ok());  // third failure: the policy gives up
    EXPECT_EQ(script->inits, 4);
    // The node never ticked again after its first panic.
    EXPECT_EQ(script->ticks, 1);
    EXPECT_FALSE(s.sched.run_state.running()->load());
    // Given up: stopped, and its state says why.
    EXPECT_TRUE(s.node("n").stopped);
    // Even though init was the last thing to fail, the crash reason records the tick's panic.
    EXPECT_EQ(s.node("n").info->state,
              NodeState::crashed("stopped by its failure policy (restart, retries exhausted) after: Node panicked: boom"));
    console.take();
    const std::string line =
        "[tavik] node 'n' failed to restart: Configuration error: sensor unplugged. Driving it to its safe state; it "
        "is NOT running.";
    // Printed once per failed reinit: inits 2, 3 and 4.
    EXPECT_EQ(std::count(console.err.begin(), console.err.end(), line), 3);
}

// A tick that returns but misses its deadline is no step towards recovery:
// a node missing every deadline climbs the ladder without falling back.
TEST(TickOutcomeLadder, TicksThatMissTheirDeadlineDoNotCountTowardsRecovery) {
    SimScheduler s;
    // Registered through the same deadline helper as the table, with Warn so nothing but the
    // ladder reacts.
    auto script = s.add("n", rt_deadline(2ms, Miss::Warn));
    // Every tick takes 3 ms against a 2 ms deadline, so all five ticks miss.
    script->on_tick = s.takes(3ms);
    Console console;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
    console.take();
    std::vector<std::string> ladder;
    for (const std::string& l : console.out) {
        // rfind with position 0 tests for a prefix, keeping only the degradation lines.
        if (l.rfind(" Degradation", 0) == 0) ladder.push_back(l);
    }
    // Five consecutive misses climb two rungs and print no recovery line between them.
    EXPECT_EQ(ladder, (std::vector<std::string>{" Degradation: 'n' — sustained timing violations, monitoring",
                                                " Degradation: 'n' — reducing rate to 50.0 Hz"}));
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

using namespace test;

// Subscription freshness: data on a watched topic keeps a node fresh; an
// input silent for longer than its time-out triggers the node's stale policy.
struct FreshnessCase {
    // Label used as the generated test name.
    const char* label;
    StalePolicy policy;
    // Whether the stale policy left the node stopped.
    bool stopped;
    // Expected enter_safe_state calls on the node after one tick.
    int safe_states;
    // A fmt format string whose {} is replaced by the test's topic name.
    const char* log_text;
};

class Freshness : public testing::TestWithParam<FreshnessCase> {};

TEST_P(Freshness, StaleInputTriggersItsPolicy) {
    const FreshnessCase& c = GetParam();
    SimScheduler s;
    // A unique name keeps this topic apart from the others in the same process.
    const std::string topic = unique_name("odom");
    auto script = s.add("nav", [&](NodeRegistration& r) {
        // Last data a second ago (wall clock): stale for a 50 ms time-out.
        r.freshness.push_back(
            std::make_unique<SubscriptionFreshness>(topic, 50ms, c.policy, unix_time_ns() - 1'000'000'000));
    });
    Console console;
    // A single tick is enough: the last data is already 20 time-outs old.
    ASSERT_TRUE(s.sched.tick_once().ok());
    console.take();
    EXPECT_EQ(s.node("nav").stopped, c.stopped);
    EXPECT_EQ(script->safe_states, c.safe_states);
    const bool logged = std::any_of(console.err.begin(), console.err.end(), [&](const std::string& l) {
        // fmt::runtime is needed because the format comes from the table at run time, not from a
        // literal.
        return l.find(fmt::format(fmt::runtime(c.log_text), topic)) != std::string::npos;
    });
    EXPECT_TRUE(logged) << c.log_text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Freshness,
    testing::Values(FreshnessCase{"warn", StalePolicy::Warn, false, 0, "Subscription stale: topic '{}' on node 'nav' — no data for"},
                    FreshnessCase{"safe_state", StalePolicy::SafeState, false, 1,
                                  "Subscription stale: topic '{}' on node 'nav' — triggering SafeState"},
                    FreshnessCase{"stop", StalePolicy::Stop, true, 0,
                                  "Subscription stale: topic '{}' on node 'nav' — triggering Stop"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FreshnessRefresh, EachPublishAfterTheFirstLookCountsAsData) {
    const std::string topic = unique_name("scan");
    // Capacity 8 only has to hold the two messages sent below.
    auto pub = Topic<msg::CmdVel>::with_capacity(topic, 8);
    ASSERT_TRUE(pub.ok()) << pub.error().to_string();
    // Starts with last-seen time 100 and a 1 s time-out.
    SubscriptionFreshness check(topic, 1s, StalePolicy::Warn, 100);
    // The first refresh takes the topic's current count as a baseline, so data published before it
    // does not count as new.
    check.refresh(1000);  // first look: only records the counter
    EXPECT_EQ(check.last_seen_ns(), 100u);
    pub->send(msg::CmdVel{});
    // One send after the baseline sets last-seen to the refresh time, 2000.
    check.refresh(2000);
    EXPECT_EQ(check.last_seen_ns(), 2000u);
    check.refresh(3000);  // nothing new
    EXPECT_EQ(check.last_seen_ns(), 2000u);
    pub->send(msg::CmdVel{});
    // The clock has gone back to 1500 while data arrived, so last-seen goes to 2000 + 1 = 2001
    // instead of moving backwards.
    check.refresh(1500);  // a clock that went back still moves forward
    EXPECT_EQ(check.last_seen_ns(), 2001u);

    // A topic nobody publishes on: refreshes leave the initial 7 unchanged.
    SubscriptionFreshness missing(unique_name("nothing"), 1s, StalePolicy::Warn, 7);
    missing.refresh(5000);
    EXPECT_EQ(missing.last_seen_ns(), 7u);
}

}  // namespace
}  // namespace tavik
