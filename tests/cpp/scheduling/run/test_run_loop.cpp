// The run loop on simulated time: rates and time limits, pacing, executor
// hand-over and return, refusals, the stop sequence and the safety checks.
#include <signal.h>

#include <algorithm>

#include "scheduler_fixture.hpp"
#include "scheduling/executors/late_returns.hpp"
#include "scheduling/safety/safety_hooks.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"

namespace tavik {
namespace {

using namespace test;

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(RunLoop, NodesRunAtTheirRatesUntilTheTimeLimit) {
    SimScheduler s;
    auto every = s.add("every_cycle");
    auto at50 = s.add("at_50hz", [](NodeRegistration& r) { r.rate_hz = 50.0; });
    auto at20 = s.add("at_20hz", [](NodeRegistration& r) { r.rate_hz = 20.0; });
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
    console.take();
    // 100 cycles of 10 ms; a rate's first tick is due one period (less half a
    // scheduler period) after admission.
    EXPECT_EQ(every->ticks, 100);
    EXPECT_EQ(at50->ticks, 49);
    EXPECT_EQ(at20->ticks, 19);
    EXPECT_EQ(s.sched.run_state.overruns(), 0u);
    EXPECT_EQ(s.sched.run_state.tick_count(), 100u);
    EXPECT_TRUE(has_line(console.out, "Scheduler reached time limit of 1s"));
    EXPECT_TRUE(has_line(console.out, "Shutdown node 'at_20hz' successfully"));
    EXPECT_EQ(console.out.back(), "Scheduler shutdown complete");
    EXPECT_TRUE(has_line(console.err, "TIMING REPORT (per-node)"));
    EXPECT_EQ(every->shutdowns, 1);
    EXPECT_FALSE(s.sched.run_state.running()->load());
    EXPECT_TRUE(s.sched.run_state.first_cycle_done());
}

TEST(RunLoop, ZeroTimeLimitStopsBeforeTheFirstCycle) {
    SimScheduler s;
    auto n = s.add("n");
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 0ns).ok());
    console.take();
    EXPECT_EQ(n->ticks, 0);
    EXPECT_TRUE(has_line(console.out, "Scheduler reached time limit of 0ns"));
    EXPECT_FALSE(has_line(console.err, "TIMING REPORT (per-node)"));  // nothing ticked
}

TEST(RunLoop, PacingKeepsTheGridAndReanchorsAfterAWholePeriod) {
    SimScheduler s;
    const MonoInstant t0 = s.loop_time->now();
    s.sched.run_state.arm_pacing(t0 + 10ms);
    s.time->advance(15ms);  // half a period late: no sleep, the grid stays
    EXPECT_EQ(s.sched.compute_tick_sleep(), 0ns);
    EXPECT_EQ(s.sched.run_state.next_deadline(), t0 + 20ms);
    EXPECT_EQ(s.sched.run_state.overruns(), 0u);
    s.time->advance(20ms);  // now t0 + 35 ms: 1.5 periods late: re-anchored
    EXPECT_EQ(s.sched.compute_tick_sleep(), 0ns);
    EXPECT_EQ(s.sched.run_state.next_deadline(), t0 + 45ms);
    EXPECT_EQ(s.sched.run_state.overruns(), 1u);
    EXPECT_EQ(s.sched.compute_tick_sleep(), 10ms);  // on time again
    EXPECT_EQ(s.sched.run_state.next_deadline(), t0 + 55ms);
}

TEST(RunLoop, SlowTicksCatchUpWithoutDrift) {
    SimScheduler s;
    int ticks = 0;
    auto n = s.add("slow_now_and_then");
    n->on_tick = [&, t = s.time] {
        if (++ticks == 5) t->advance(25ms);  // one tick two and a half periods long
    };
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 200ms).ok());
    EXPECT_EQ(s.sched.run_state.overruns(), 1u);
    // Cycles at 0..40 ms, the long one ending at 65 ms, then a new grid from
    // 75 ms: 5 + 1 + 13.
    EXPECT_EQ(ticks, 19);
}

TEST(RunLoop, DuplicateNamesAreRefusedBeforeAnyNodeIsInitialised) {
    SimScheduler s;
    auto a = s.add("cam");
    auto b = s.add("cam");
    EXPECT_EQ(s.sched.nodes.duplicate_name(), "cam");
    Console quiet;
    TResult<> r = s.sched.run_with_filter(std::nullopt, 100ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Invalid input: Invalid value for 'node name': 'cam' — duplicate node name \"cam\": node names key the "
              "watchdog map, the SHM registry slot and the pause/kill control flags, so two nodes sharing one name "
              "share one watchdog — a hang in either is masked by the other's feed. Give each node a distinct name.");
    EXPECT_EQ(a->inits + b->inits, 0);
    EXPECT_EQ(a->ticks + b->ticks, 0);
    EXPECT_FALSE(s.sched.tick_once().ok());
}

TEST(RunLoop, FailedRequireRtIsRefusedBeforeAnyNodeIsInitialised) {
    SimScheduler s;
    auto a = s.add("a");
    s.sched.platform.require_rt_failed = true;
    Console quiet;
    TResult<> r = s.sched.run_with_filter(std::nullopt, 100ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Resource error: Unsupported: Real-time scheduling (require_rt() failed: high-severity RT degradations "
              "occurred. Use .prefer_rt() for graceful degradation.)");
    EXPECT_EQ(a->inits, 0);
}

// Executors that only hold their nodes, so the hand-over can be watched.
// With `keep`, the compute executor keeps its nodes at stop, as a thread the
// run leaves behind in a tick does, in `kept`.
struct FakeExecutors {
    struct Held : Executor {
        Held(NodeList n, std::vector<StopDeadline>* deadlines, NodeList* keep_in = nullptr)
            : nodes(std::move(n)), deadlines(deadlines), keep_in(keep_in) {}
        NodeList stop(const StopDeadline& deadline) override {
            deadlines->push_back(deadline);
            if (!keep_in) return std::move(nodes);
            for (auto& n : nodes) keep_in->push_back(std::move(n));
            return {};
        }
        NodeList nodes;
        std::vector<StopDeadline>* deadlines;
        NodeList* keep_in;
    };
    std::vector<std::string> started;  // "<class>:<names>"
    std::vector<StopDeadline> deadlines;  // each executor's stop, in order
    std::optional<SharedMonitors> monitors;
    RunningFlag compute_flag;  // the flag the compute executor was given
    bool fail_rt = false;
    bool keep = false;
    NodeList kept;

    static std::string names(const NodeList& l) {
        std::string s;
        for (const auto& n : l) s += (s.empty() ? "" : ",") + n.node_name();
        return s;
    }

    ExecutorLaunchers launchers() {
        ExecutorLaunchers l;
        l.rt = [this](std::vector<NodeList>& chains, RunningFlag, Nanos, SharedMonitors m,
                      RtCpuRequest) -> TResult<std::unique_ptr<Executor>> {
            if (fail_rt) return err(TavikError::internal("no CPU for the chain"));
            NodeList all;
            for (auto& c : chains) {
                EXPECT_EQ(c.size(), 1u);  // one chain per real-time node
                for (auto& n : c) all.push_back(std::move(n));
            }
            started.push_back("rt:" + names(all));
            monitors = std::move(m);
            return std::unique_ptr<Executor>(std::make_unique<Held>(std::move(all), &deadlines));
        };
        l.compute = [this](NodeList n, RunningFlag running, Nanos, SharedMonitors m) -> std::unique_ptr<Executor> {
            started.push_back("compute:" + names(n));
            monitors = std::move(m);
            compute_flag = std::move(running);
            return std::make_unique<Held>(std::move(n), &deadlines, keep ? &kept : nullptr);
        };
        l.event = [this](NodeList n, RunningFlag, SharedMonitors) -> std::unique_ptr<Executor> {
            started.push_back("event:" + names(n));
            return std::make_unique<Held>(std::move(n), &deadlines);
        };
        l.async_io = [this](NodeList n, RunningFlag, Nanos, SharedMonitors) -> std::unique_ptr<Executor> {
            started.push_back("async_io:" + names(n));
            return std::make_unique<Held>(std::move(n), &deadlines);
        };
        return l;
    }
};

void add_one_of_each(SimScheduler& s, std::map<std::string, std::shared_ptr<Script>>& scripts) {
    scripts["main"] = s.add("main");
    scripts["rt"] = s.add("rt", [](NodeRegistration& r) { r.budget = 1ms; });
    scripts["compute"] = s.add("compute", [](NodeRegistration& r) { r.compute(); });
    scripts["event"] = s.add("event", [](NodeRegistration& r) { r.on("scan"); });
    scripts["io"] = s.add("io", [](NodeRegistration& r) { r.async_io(); });
}

// A scheduler on simulated time with FakeExecutors and one node of each class.
struct OneOfEach {
    SimScheduler s;
    FakeExecutors fake;
    std::map<std::string, std::shared_ptr<Script>> scripts;
    OneOfEach() {
        s.sched.platform.executor_launchers = fake.launchers();
        add_one_of_each(s, scripts);
    }
};

TEST(RunLoop, ExecutorsReceiveTheirNodesAndHandThemBack) {
    OneOfEach run;
    auto& [s, fake, scripts] = run;
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    console.take();
    // The event nodes first: they watch before any other executor ticks.
    EXPECT_EQ(fake.started, (std::vector<std::string>{"event:event", "rt:rt", "compute:compute", "async_io:io"}));
    EXPECT_TRUE(has_line(console.out, "Starting RT executor with 1 RT nodes on dedicated thread"));
    EXPECT_TRUE(has_line(console.out, "Starting compute executor with 1 nodes on thread pool"));
    EXPECT_TRUE(has_line(console.out, "Starting event executor with 1 event-triggered nodes"));
    ASSERT_TRUE(fake.monitors);
    EXPECT_TRUE(fake.monitors->safety_monitor && fake.monitors->watchdog_feeder && fake.monitors->estop_trigger);
    EXPECT_EQ(fake.monitors->tick_period, 10ms);
    std::vector<std::string> order;
    for (const auto& n : s.sched.nodes) order.push_back(n.node_name());
    EXPECT_EQ(order, (std::vector<std::string>{"main", "rt", "compute", "event", "io"}));
    EXPECT_EQ(scripts["main"]->ticks, 5);
    EXPECT_EQ(scripts["rt"]->ticks, 0);  // its executor held it
    for (auto& [name, sc] : scripts) EXPECT_EQ(sc->shutdowns, 1) << name;
    EXPECT_TRUE(s.sched.monitors.control_map->health("event") == NodeHealthState::Healthy);
    ASSERT_EQ(s.sched.discovery.presence().size(), 5u);
    EXPECT_TRUE(s.sched.discovery.presence()[0].main_thread);
    EXPECT_FALSE(s.sched.discovery.presence()[1].main_thread);
}

// The run stops its executors by one deadline, 3 s after its stop began,
// whichever it stops first.
TEST(RunLoop, EveryExecutorIsStoppedByOneDeadline) {
    OneOfEach run;
    auto& [s, fake, scripts] = run;
    Console quiet;
    const MonoInstant before = mono_now();
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    ASSERT_EQ(fake.deadlines.size(), 4u);
    for (const StopDeadline& d : fake.deadlines) {
        EXPECT_EQ(d.at, fake.deadlines[0].at);
        EXPECT_EQ(d.at - d.began, kLeaveBehindAfter);
        EXPECT_GE(d.began, before);
    }
    EXPECT_EQ(kLeaveBehindAfter, 3s);
}

// A filtered run hands its executors the nodes it names only: the others,
// whatever their class, rest on the scheduler's thread, untouched, and come
// back in their places when it ends. The named nodes' watchdogs alone are
// graded.
TEST(RunLoop, AFilteredRunGivesItsExecutorsOnlyTheNamedNodes) {
    OneOfEach run;
    auto& [s, fake, scripts] = run;
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 10ms).ok());  // initialises every node
    for (auto& [name, sc] : scripts) sc->ticks = sc->shutdowns = 0;
    fake.started.clear();
    s.sched.run_state.running()->store(true);
    ASSERT_TRUE(s.sched.run_with_filter(std::vector<std::string>{"main", "compute"}, 50ms).ok());
    EXPECT_EQ(fake.started, (std::vector<std::string>{"compute:compute"}));
    EXPECT_EQ(scripts["main"]->ticks, 5);
    for (const char* name : {"rt", "event", "io"}) {
        EXPECT_EQ(scripts[name]->ticks, 0) << name;
        EXPECT_EQ(scripts[name]->inits, 1) << name;
        EXPECT_EQ(scripts[name]->shutdowns, 0) << name;
    }
    EXPECT_EQ(scripts["main"]->shutdowns, 1);
    EXPECT_EQ(scripts["compute"]->shutdowns, 1);
    std::vector<std::string> order;
    for (const auto& n : s.sched.nodes) order.push_back(n.node_name());
    EXPECT_EQ(order, (std::vector<std::string>{"main", "rt", "event", "io", "compute"}));
    EXPECT_EQ(s.sched.nodes.executor_names(), (std::vector<std::string>{"compute"}));
}

// A node its executor does not hand back when the run ends (a thread left
// behind in a tick) is listed as stopping, and no later run grades its
// watchdog; the thread's flag stays cleared in later runs. Given back
// through the run's LateReturns once its tick returns, it is shut down
// there, once, and the scheduler takes it back: listed, and in the next run
// again, watched again.
TEST(RunLoop, ANodeLeftOnAnExecutorIsListedUntilItComesBackShutDown) {
    SimScheduler s;
    FakeExecutors fake;
    fake.keep = true;
    s.sched.platform.executor_launchers = fake.launchers();
    auto main = s.add("main");
    auto slow = s.add("slow", [](NodeRegistration& r) {
        r.compute();
        r.watchdog = 100ms;
    });
    {
        Console console;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
        console.take();
        EXPECT_TRUE(has_line(console.out, "[SCHEDULER] Node 'slow' is still in a tick on a thread the run has left "
                                          "behind: it is listed as stopping, and is shut down and given back to the "
                                          "scheduler when that tick returns"));
        EXPECT_TRUE(has_line(console.err, "Total nodes: 2  |  Ticked: 1"));
    }
    EXPECT_EQ(s.sched.node_list(), (std::vector<std::string>{"main", "slow"}));
    EXPECT_EQ(s.sched.metrics().back().name, "slow");
    EXPECT_EQ(s.sched.metrics().size(), 2u);
    EXPECT_NE(s.sched.status().find(fmt::format("    - slow: STOPPED ({})", NodeTable::kAwayState)), std::string::npos);
    EXPECT_EQ(slow->shutdowns, 0);
    EXPECT_EQ(s.sched.monitors.safety->shortest_watchdog_timeout(), std::nullopt);
    ASSERT_TRUE(fake.monitors && fake.monitors->late_returns);
    const RunningFlag first_run = fake.compute_flag;

    // A later run, longer than three of its time-outs, goes on without it;
    // the first run's flag stays cleared.
    fake.keep = false;
    fake.started.clear();
    s.sched.run_state.running()->store(true);
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 400ms).ok());
    }
    EXPECT_FALSE(first_run->load());
    EXPECT_TRUE(fake.started.empty());
    EXPECT_EQ(main->shutdowns, 2);
    EXPECT_EQ(main->ticks, 43);  // the whole run: no emergency stop for the node away
    EXPECT_FALSE(s.sched.monitors.safety->emergency_stop_latched());

    // Its tick returns: the thread shuts it down and gives it back.
    ASSERT_EQ(fake.kept.size(), 1u);
    {
        Console console;
        give_back_late(fake.monitors->late_returns, "[Compute]")(std::move(fake.kept));
        console.take();
        EXPECT_EQ(console.out, (std::vector<std::string>{"[Compute] A tick that had not returned when its run ended "
                                                         "has returned: node 'slow' shut down and given back to the "
                                                         "scheduler"}));
    }
    EXPECT_EQ(slow->shutdowns, 1);
    s.sched.nodes.take_back_late();
    EXPECT_TRUE(s.sched.nodes.away().empty());
    EXPECT_EQ(s.sched.node_list(), (std::vector<std::string>{"main", "slow"}));
    ASSERT_NE(s.sched.nodes.find("slow"), nullptr);
    EXPECT_EQ(s.sched.nodes.find("slow")->info->state.kind(), NodeState::Kind::Stopped);

    // The next run has it again: initialised, on its executor, shut down.
    s.sched.run_state.running()->store(true);
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    }
    EXPECT_EQ(fake.started, (std::vector<std::string>{"compute:slow"}));
    EXPECT_EQ(slow->inits, 2);
    EXPECT_EQ(slow->shutdowns, 2);
    EXPECT_EQ(s.sched.monitors.safety->shortest_watchdog_timeout(), std::optional<Nanos>(100ms));
}

// While a node is away its name stays taken: another node of that name
// makes the next run refuse to start, as any duplicate does.
TEST(RunLoop, ANameAwayOnAThreadStaysTaken) {
    SimScheduler s;
    FakeExecutors fake;
    fake.keep = true;
    s.sched.platform.executor_launchers = fake.launchers();
    s.add("slow", [](NodeRegistration& r) { r.compute(); });
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    s.add("slow");
    EXPECT_EQ(s.sched.nodes.duplicate_name(), std::optional<std::string>("slow"));
}

TEST(RunLoop, WithoutExecutorsEveryNodeRunsOnTheLoop) {
    SimScheduler s;
    std::map<std::string, std::shared_ptr<Script>> scripts;
    add_one_of_each(s, scripts);
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    for (auto& [name, sc] : scripts) EXPECT_EQ(sc->ticks, 5) << name;
}

TEST(RunLoop, AFailedExecutorStartEndsTheRunCleanly) {
    SimScheduler s;
    FakeExecutors fake;
    fake.fail_rt = true;
    s.sched.platform.executor_launchers = fake.launchers();
    std::map<std::string, std::shared_ptr<Script>> scripts;
    add_one_of_each(s, scripts);
    Console console;
    TResult<> r = s.sched.run_with_filter(std::nullopt, 50ms);
    console.take();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TavikError::Kind::Contextual);
    EXPECT_NE(r.error().to_string().find("starting RT executor thread pool"), std::string::npos);
    // Only the event executor, which starts first, had started: it is
    // stopped with the run.
    EXPECT_EQ(fake.started, std::vector<std::string>{"event:event"});
    EXPECT_FALSE(s.sched.run_state.running()->load());
    EXPECT_EQ(console.out.back(), "Scheduler shutdown complete");
    // Every node shut down, the real-time one the executor did not start too.
    for (const char* n : {"main", "rt", "compute", "event", "io"}) EXPECT_EQ(scripts[n]->shutdowns, 1) << n;
    EXPECT_EQ(s.sched.nodes.size(), 5u);
}

TEST(RunLoop, ANodeStoppedDuringTheRunIsNotShutDownAgain) {
    SimScheduler s;
    auto n = s.add("hog", [](NodeRegistration& r) {
        r.budget = 1ms;
        r.deadline = 50ms;
        r.budget_enforcement = BudgetPolicy::StopNode;
    });
    n->on_tick = s.takes(3ms);
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    console.take();
    EXPECT_EQ(n->ticks, 1);
    EXPECT_EQ(n->shutdowns, 1);
    EXPECT_TRUE(has_line(console.out, "Shutdown node 'hog' successfully"));
}

TEST(RunLoop, FilterLimitsTicksAndShutdownToTheNamedNodes) {
    SimScheduler s;
    auto a = s.add("a");
    auto b = s.add("b");
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::vector<std::string>{"a"}, 30ms).ok());
    EXPECT_EQ(a->ticks, 3);
    EXPECT_EQ(b->ticks, 0);
    EXPECT_EQ(a->shutdowns, 1);
    EXPECT_EQ(b->shutdowns, 0);
    EXPECT_EQ(b->inits, 1);  // preparation initialises every node
}

// What happened to a node, in order: "init", "tick", "shutdown".
std::shared_ptr<Script> traced(SimScheduler& s, const std::string& name, std::vector<std::string>& trace) {
    auto script = s.add(name);
    script->on_init = [&trace, name] {
        trace.push_back(name + ":init");
        return TResult<>{};
    };
    script->on_tick = [&trace, name] {
        if (trace.empty() || trace.back() != name + ":tick") trace.push_back(name + ":tick");
    };
    script->on_shutdown = [&trace, name] {
        trace.push_back(name + ":shutdown");
        return TResult<>{};
    };
    return script;
}

TEST(RunLoop, EachRunInitialisesItsNodesAndShutsThemDown) {
    SimScheduler s;
    std::vector<std::string> trace;
    traced(s, "a", trace);
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    s.sched.run_state.running()->store(true);  // re-armed from outside, as the Python layer does
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    ASSERT_TRUE(s.sched.tick_once().ok());  // after a run, too, init comes first
    EXPECT_EQ(trace, (std::vector<std::string>{"a:init", "a:tick", "a:shutdown", "a:init", "a:tick", "a:shutdown",
                                               "a:init", "a:tick"}));
    EXPECT_EQ(s.node("a").info->state.kind(), NodeState::Kind::Running);
}

TEST(RunLoop, AFilteredRunInitialisesAndShutsDownOnlyItsNodes) {
    SimScheduler s;
    std::vector<std::string> trace;
    traced(s, "a", trace);
    traced(s, "b", trace);
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 10ms).ok());
    trace.clear();
    s.sched.run_state.running()->store(true);
    ASSERT_TRUE(s.sched.run_with_filter(std::vector<std::string>{"a"}, 30ms).ok());
    // b rests between runs: not re-initialised by the cycles, not ticked.
    EXPECT_EQ(trace, (std::vector<std::string>{"a:init", "a:tick", "a:shutdown"}));
}

TEST(RunLoop, StartHooksRunOnceAndTheirGuardsLiveForTheRun) {
    SimScheduler s;
    s.add("n");
    auto guard = std::make_shared<int>(7);
    int calls = 0;
    s.sched.run_state.add_start_hook([&](Scheduler&) -> std::shared_ptr<void> {
        ++calls;
        return guard;
    });
    Console quiet;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 20ms).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(s.sched.run_state.has_start_hooks());
    EXPECT_EQ(s.sched.run_state.guard_count(), 0u);
    EXPECT_EQ(guard.use_count(), 1);
}

TEST(RunLoop, ARunEndsOnClearedRunningFlagAndOnSigterm) {
    SimScheduler s;
    auto n = s.add("n");
    n->on_tick = [flag = s.sched.run_state.running(), sc = n.get()] {
        if (sc->ticks == 3) flag->store(false);
    };
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
    }
    EXPECT_EQ(n->ticks, 3);

    SimScheduler t;
    auto m = t.add("m");
    m->on_tick = [sc = m.get()] {
        if (sc->ticks == 2) ::raise(SIGTERM);  // the run's handler takes it
    };
    Console console;
    ASSERT_TRUE(t.sched.run_with_filter(std::nullopt, 1s).ok());
    console.take();
    EXPECT_EQ(m->ticks, 2);
    EXPECT_TRUE(has_line(console.out, "SIGTERM received! Shutting down TAVIK scheduler..."));
    EXPECT_EQ(t.sched.run_state.last_stop_reason(), "SIGTERM received");
}

// What ends a call while its nodes initialise.
enum class InitEnd { CtrlC, Sigterm, NodeExit, HandlerRaised, Stop };

struct EndDuringInit {
    InitEnd cause;
    bool later_run;  // in a later run's init, not the first's
    const char* reason;  // the run's stop reason; null: not looked at
};

std::string end_during_init_name(const ::testing::TestParamInfo<EndDuringInit>& info) {
    static const char* const causes[] = {"CtrlC", "Sigterm", "NodeExit", "HandlerRaised", "Stop"};
    return std::string(causes[static_cast<int>(info.param.cause)]) + (info.param.later_run ? "_LaterRun" : "_FirstRun");
}

class RunEndedDuringInit : public ::testing::TestWithParam<EndDuringInit> {};

// Ctrl+C, SIGTERM, a node asking to end the call (a Python node's
// SystemExit), a signal handler's exception or a stop, during the first
// node's init: the run starts no executor of any kind (no real-time thread,
// so no governor or interrupt moved) and ticks nothing; the nodes
// initialised are shut down - after a cause that ends the call, only the
// first - and the run returns.
TEST_P(RunEndedDuringInit, StartsNoExecutor) {
    const EndDuringInit c = GetParam();
    SimScheduler s;
    FakeExecutors fake;
    s.sched.platform.executor_launchers = fake.launchers();
    std::map<std::string, std::shared_ptr<Script>> scripts;
    add_one_of_each(s, scripts);
    if (c.later_run) {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 20ms).ok());
        fake.started.clear();
        s.sched.run_state.running()->store(true);
    }
    Console console;
    const int run = c.later_run ? 2 : 1;
    std::map<std::string, int> ticks;
    for (auto& [name, sc] : scripts) ticks[name] = sc->ticks;
    scripts["main"]->on_init = [&] {
        if (scripts["main"]->inits != run) return TResult<>{};
        switch (c.cause) {
            case InitEnd::CtrlC: ::raise(SIGINT); break;  // the run's handler takes them
            case InitEnd::Sigterm: ::raise(SIGTERM); break;
            case InitEnd::NodeExit: s.sched.run_state.call()->end(); break;
            case InitEnd::HandlerRaised: s.sched.run_state.call()->end("ValueError raised in a signal handler"); break;
            case InitEnd::Stop: s.sched.run_state.stop(); break;
        }
        return TResult<>{};
    };
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
    console.take();
    EXPECT_TRUE(fake.started.empty()) << fake.started.front();
    EXPECT_FALSE(has_line(console.out, "Starting RT executor with 1 RT nodes on dedicated thread"));
    const bool call_ended = c.cause != InitEnd::Stop;
    for (auto& [name, sc] : scripts) {
        const int runs = name == "main" || !call_ended ? run : run - 1;
        EXPECT_EQ(sc->ticks, ticks[name]) << name;
        EXPECT_EQ(sc->inits, runs) << name;
        EXPECT_EQ(sc->shutdowns, runs) << name;
    }
    if (c.reason) {
        EXPECT_EQ(s.sched.run_state.last_stop_reason(), c.reason);
    }
    EXPECT_EQ(s.sched.nodes.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    RunLoop, RunEndedDuringInit,
    ::testing::Values(EndDuringInit{InitEnd::CtrlC, false, "Ctrl+C received"},
                      EndDuringInit{InitEnd::Sigterm, false, "SIGTERM received"},
                      EndDuringInit{InitEnd::NodeExit, false, nullptr},
                      EndDuringInit{InitEnd::HandlerRaised, false, "ValueError raised in a signal handler"},
                      EndDuringInit{InitEnd::Stop, false, nullptr},
                      EndDuringInit{InitEnd::CtrlC, true, "Ctrl+C received"},
                      EndDuringInit{InitEnd::Sigterm, true, "SIGTERM received"},
                      EndDuringInit{InitEnd::NodeExit, true, nullptr}),
    end_during_init_name);

// The check between waits, on simulated time: a loop with a 1 s period
// makes it every 20 ms while it sleeps, and also after cycles that overran
// their period; the stop cause it returns ends the run, whose nodes still
// shut down, and names why it ended.
TEST(RunLoop, TheCheckBetweenWaitsRunsWhileTheLoopSleepsAndCanEndTheRun) {
    SimScheduler s;
    SchedulerConfig config;
    config.tick_rate = 1.0;
    Console console;
    s.sched.apply_config(config);
    auto n = s.add("n");
    std::vector<MonoInstant> checks;
    s.sched.run_state.set_wait_check(
        [&]() -> std::optional<std::string> {
            checks.push_back(s.loop_time->now());
            if (checks.size() == 120) return "stopped by the check";
            return std::nullopt;
        },
        20ms);
    n->on_tick = [&, t = s.time] {
        if (n->ticks == 2) t->advance(3s);  // overruns: no time left to sleep
    };
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 60s).ok());
    console.take();
    ASSERT_EQ(checks.size(), 120u);
    for (size_t i = 1; i < checks.size(); ++i) {
        // Each gap is a slice of sleep, or the overrunning tick.
        const Nanos gap = checks[i] - checks[i - 1];
        EXPECT_TRUE(gap <= 20ms || gap == 3s) << i << ": " << gap.count();
    }
    EXPECT_EQ(s.sched.run_state.overruns(), 1u);
    EXPECT_EQ(s.sched.run_state.last_stop_reason(), "stopped by the check");
    EXPECT_EQ(n->shutdowns, 1);
    EXPECT_FALSE(has_line(console.out, "Scheduler reached time limit of 60s"));
}

// A run's announcements come once each: the tick-rate adjustment (made when
// the node is added and again by run preparation), the telemetry manager
// (made by the configuration, kept by run preparation) and the dependency
// graph (built at loop start and again when the first ticks register topics).
TEST(RunLoop, ItsAnnouncementsArePrintedOncePerRun) {
    SimScheduler s;
    const TempDir tmp("announce");
    const std::string topic = unique_name("announced");
    SchedulerConfig config;
    config.monitoring.telemetry_endpoint = (tmp.path() / "telemetry.json").string();
    Console console;
    s.sched.apply_config(config);
    auto a = s.add("a", [](NodeRegistration& r) { r.rate_hz = 200.0; });
    a->on_tick = [&, sc = a.get()] {
        if (sc->ticks == 1) global_topic_node_registry().register_with_type(topic, "a", kDirectionPublisher, "T");
    };
    s.add("b", [](NodeRegistration& r) { r.rate_hz = 200.0; });
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    console.take();
    auto count = [&](std::string_view prefix) {
        return std::count_if(console.out.begin(), console.out.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("Adjusting scheduler tick rate from 100.0 Hz to 200.0 Hz"), 1);
    EXPECT_EQ(count("[SCHEDULER] Telemetry enabled"), 1);
    EXPECT_EQ(count("Dependency graph"), 1);
    EXPECT_GT(a->ticks, 2);
}

// --- the per-cycle safety check on the scheduler's own nodes
TEST(SafetyChecks, StarvedWatchdogClimbsToIsolationAndTheEmergencyStop) {
    SimScheduler s;
    auto n = s.add("arm", [](NodeRegistration& r) { r.watchdog = 10ms; });
    n->on_tick = [] { throw std::runtime_error("stuck"); };  // never feeds
    {
        Console quiet;
        ASSERT_TRUE(s.sched.tick_once().ok());
    }
    auto cycle = [&](Nanos advance) {
        s.time->advance(advance);
        Console console;
        TResult<> r = s.sched.tick_once();
        console.take();
        std::vector<std::string> interesting;
        for (auto& l : console.out) {
            if (l.rfind(" Watchdog", 0) == 0 || l.rfind("Emergency", 0) == 0 || l.rfind("[HEALTH]", 0) == 0)
                interesting.push_back(l);
        }
        return std::make_pair(r.ok(), interesting);
    };
    auto [ok1, l1] = cycle(11ms);
    EXPECT_TRUE(ok1);
    EXPECT_EQ(l1, std::vector<std::string>{" Watchdog warning: 'arm' (1x timeout) — marking Warning"});
    EXPECT_EQ(s.node("arm").health.load(), NodeHealthState::Warning);
    auto [ok2, l2] = cycle(10ms);
    EXPECT_TRUE(ok2);
    EXPECT_EQ(l2, std::vector<std::string>{" Watchdog expired: 'arm' (2x timeout) — marking Unhealthy, skipping"});
    const int ticks = n->ticks;
    auto [ok3, l3] = cycle(10ms);
    EXPECT_FALSE(ok3);
    EXPECT_EQ(l3, (std::vector<std::string>{" Watchdog critical: 'arm' (3x timeout) — Isolated, entered safe state",
                                            "Emergency stop activated - shutting down scheduler"}));
    EXPECT_EQ(n->ticks, ticks);  // suppressed while unhealthy
    EXPECT_EQ(n->safe_states, 2);  // isolation, then the emergency stop's safing
    EXPECT_EQ(s.node("arm").health.load(), NodeHealthState::Isolated);
}

// A node back from a tick that hung past three watchdog time-outs is what
// its watchdog caught, in every report: a failed tick, its watchdog left
// expired, the node isolated and safed - and, its watchdog making it
// critical, the emergency stop.
TEST(SafetyChecks, ATickThatHungPastThreeTimeoutsFailsAndIsolatesItsNode) {
    SimScheduler s;
    auto n = s.add("arm", [](NodeRegistration& r) { r.watchdog = 10ms; });
    n->on_tick = [t = s.time, sc = n.get()] {
        if (sc->ticks == 3) t->advance(31ms);
    };
    Console console;
    ASSERT_TRUE(s.sched.tick_once().ok());
    ASSERT_TRUE(s.sched.tick_once().ok());
    EXPECT_FALSE(s.sched.tick_once().ok());
    console.take();
    const RegisteredNode& arm = s.node("arm");
    EXPECT_EQ(arm.health.load(), NodeHealthState::Isolated);
    EXPECT_EQ(arm.info->metrics.failed_ticks, 1u);
    EXPECT_EQ(arm.info->metrics.successful_ticks, 2u);
    EXPECT_EQ(s.sched.monitors.safety->get_stats().watchdog_expirations, 1u);
    EXPECT_EQ(n->safe_states, 2);  // isolated, then the emergency stop's safing
    EXPECT_TRUE(has_line(console.out, " Watchdog critical: 'arm' (3x timeout) — Isolated, entered safe state"));
    EXPECT_TRUE(has_line(console.err, "[ERROR] [arm] Watchdog: tick ran 31ms, more than 3x its 10ms time-out"))
        << testing::PrintToString(console.err);
    EXPECT_NE(s.sched.status().find("\n    - arm: ISOLATED\n"), std::string::npos) << s.sched.status();
}

// A 10 Hz node with a 200 ms watchdog whose first initialisation takes five
// seconds: twenty-five time-outs.
std::shared_ptr<Script> add_slow_starting_arm(SimScheduler& s) {
    auto n = s.add("arm", [](NodeRegistration& r) {
        r.rate_hz = 10.0;
        r.watchdog = 200ms;
    });
    n->on_init = [t = s.time, sc = n.get()]() -> TResult<> {
        if (sc->inits == 1) t->advance(5s);
        return {};
    };
    return n;
}

// A watchdog counts from its run's first cycle: a node slow to initialise,
// or a run after a pause, is not a tick come late. The node runs at 10 Hz,
// its first tick one period into each run (its rate is set again between
// the runs), so each run's first check comes before its first tick.
TEST(SafetyChecks, WatchdogsCountFromTheFirstCycleOfEachRun) {
    SimScheduler s;
    auto n = add_slow_starting_arm(s);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Console console;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
        console.take();
        for (const std::string& l : console.out) {
            EXPECT_FALSE(l.rfind(" Watchdog", 0) == 0 || l.find("EMERGENCY STOP") != std::string::npos) << l;
        }
        EXPECT_EQ(n->ticks, 9 * run);  // every 100 ms of the second
        s.time->advance(5s);  // the pause before the next run
        Console quiet;
        s.sched.set_node_rate("arm", 10.0);
        s.sched.run_state.running()->store(true);  // re-armed from outside, as the Python layer does
    }
    EXPECT_FALSE(s.sched.monitors.safety->emergency_stop_latched());
    EXPECT_EQ(s.node("arm").health.load(), NodeHealthState::Healthy);
}

// The same under tick_once: its first step, and a step after a run that
// initialises the nodes that run shut down, count as a run's first cycle.
TEST(SafetyChecks, WatchdogsCountFromTheFirstStepUnderTickOnce) {
    SimScheduler s;
    auto n = add_slow_starting_arm(s);
    auto steps = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Console console;
            ASSERT_TRUE(s.sched.tick_once().ok()) << i;
            console.take();
            for (const std::string& l : console.out) {
                EXPECT_FALSE(l.rfind(" Watchdog", 0) == 0 || l.find("EMERGENCY STOP") != std::string::npos) << l;
            }
            s.time->advance(10ms);
        }
    };
    steps(100);
    EXPECT_GE(n->ticks, 9);
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
        s.sched.run_state.running()->store(true);
    }
    s.time->advance(5s);  // the pause before stepping again
    steps(100);
    EXPECT_FALSE(s.sched.monitors.safety->emergency_stop_latched());
    EXPECT_EQ(s.node("arm").health.load(), NodeHealthState::Healthy);
}

TEST(SafetyChecks, ExternalSafeStateRequestReachesEveryNodeOnce) {
    SimScheduler s;
    auto a = s.add("a");
    auto b = s.add("b");
    b->on_safe_state = [] { throw std::runtime_error("cannot"); };
    Console console;
    ASSERT_TRUE(s.sched.tick_once().ok());
    ASSERT_TRUE(request_safe_state("operator"));
    ASSERT_TRUE(s.sched.tick_once().ok());
    ASSERT_TRUE(s.sched.tick_once().ok());
    console.take();
    EXPECT_EQ(a->safe_states, 1);
    EXPECT_EQ(b->safe_states, 1);
    EXPECT_TRUE(has_line(console.out, " SAFE STATE: 'b' PANICKED in enter_safe_state; node stopped"));
    EXPECT_TRUE(s.node("b").stopped);
}

TEST(SafetyChecks, DegradationActionsOnTheSchedulersNodes) {
    SimScheduler s;
    auto n = s.add("cam", [](NodeRegistration& r) {
        r.rate_hz = 100.0;
        r.watchdog = 100ms;
    });
    Console console;
    s.sched.finalize_and_init();
    s.sched.apply_degradation_action(0, DegradationAction::warn("cam"));
    s.sched.apply_degradation_action(0, DegradationAction::reduce_rate("cam", 50.0));
    EXPECT_EQ(s.node("cam").rate_hz, 50.0);
    s.sched.apply_degradation_action(0, DegradationAction::isolate("cam"));
    EXPECT_EQ(s.node("cam").health.load(), NodeHealthState::Isolated);
    s.sched.apply_degradation_action(0, DegradationAction::deisolate("cam"));
    EXPECT_EQ(s.node("cam").health.load(), NodeHealthState::Warning);
    s.sched.apply_degradation_action(0, DegradationAction::restore_rate("cam", 100.0));
    EXPECT_EQ(s.node("cam").health.load(), NodeHealthState::Healthy);
    s.sched.apply_degradation_action(0, DegradationAction::kill("cam"));
    console.take();
    EXPECT_TRUE(s.node("cam").stopped);
    EXPECT_EQ(n->shutdowns, 1);
    EXPECT_EQ(n->safe_states, 1);
    EXPECT_EQ(s.sched.monitors.safety->get_stats().degrade_activations, 2u);
    // Isolating or killing a node leaves the run's safety state as it was:
    // only the safe-state hook moves it to SafeState.
    EXPECT_EQ(s.sched.monitors.safety->state(), SafetyState::Normal);
    const std::vector<std::string> want{" Degradation: 'cam' — sustained timing violations, monitoring",
                                        " Degradation: 'cam' — reducing rate to 50.0 Hz",
                                        " Degradation: 'cam' — isolated, entered safe state",
                                        " Recovery: 'cam' — de-isolated, resuming at reduced rate",
                                        " Recovery: 'cam' — restored to 100.0 Hz",
                                        " KILL: 'cam' — permanently removed from execution after shutdown()"};
    std::vector<std::string> got;
    for (auto& l : console.out)
        if (l.rfind(" Degradation", 0) == 0 || l.rfind(" Recovery", 0) == 0 || l.rfind(" KILL", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, want);
}

// A node its watchdog made critical that cannot reach its safe state
// latches the emergency stop with a reason that calls it critical, whichever
// step was safing it.
struct SafingCase {
    const char* label;
    std::function<void(Script&)> breaks;
    std::function<void(SimScheduler&)> step;
    const char* reason;
};

class SafingOfAWatchedNode : public testing::TestWithParam<SafingCase> {};

TEST_P(SafingOfAWatchedNode, ThatPanicsIsCalledCritical) {
    const SafingCase& c = GetParam();
    SimScheduler s;
    auto n = s.add("cam", [](NodeRegistration& r) { r.watchdog = 10ms; });
    c.breaks(*n);
    Console console;
    s.sched.finalize_and_init();
    c.step(s);
    console.take();
    EXPECT_TRUE(s.sched.monitors.safety->emergency_stop_latched());
    EXPECT_TRUE(has_line(console.err, std::string(" EMERGENCY STOP: ") + c.reason)) << testing::PrintToString(console.err);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SafingOfAWatchedNode,
    testing::Values(
        SafingCase{"isolated_by_the_ladder", [](Script& sc) { sc.on_safe_state = [] { throw std::runtime_error("no"); }; },
                   [](SimScheduler& s) { s.sched.apply_degradation_action(0, DegradationAction::isolate("cam")); },
                   "critical node 'cam' panicked in enter_safe_state and could not reach a safe state"},
        SafingCase{"killed_by_the_ladder",
                   [](Script& sc) { sc.on_shutdown = []() -> TResult<> { throw std::runtime_error("no"); }; },
                   [](SimScheduler& s) { s.sched.apply_degradation_action(0, DegradationAction::kill("cam")); },
                   "critical node 'cam' panicked in shutdown and could not reach a safe state"},
        SafingCase{"isolated_by_its_watchdog",
                   [](Script& sc) {
                       sc.on_tick = [] { throw std::runtime_error("stuck"); };  // never feeds
                       sc.on_safe_state = [] { throw std::runtime_error("no"); };
                   },
                   [](SimScheduler& s) {
                       ASSERT_TRUE(s.sched.tick_once().ok());
                       s.time->advance(31ms);
                       (void)s.sched.tick_once();
                   },
                   "critical node 'cam' panicked in enter_safe_state (3x watchdog timeout)"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavik
