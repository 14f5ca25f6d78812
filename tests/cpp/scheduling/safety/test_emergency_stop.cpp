// The emergency stop in a real run with every executor: every initialised
// node enters its safe state exactly once - the scheduler's own nodes on its
// thread, executor nodes on their own threads while those live, else on the
// stopping thread once they are back - and the black box records the cause;
// a main-thread node hung inside its tick is caught by the watchdog thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include "core/event_notifier.hpp"
#include "executor_fixture.hpp"
#include "scheduling/run/estop_safing.hpp"
#include "scheduling/run/watchdog_thread.hpp"
#include "support/test_env.hpp"
#include "sys/fake_host.hpp"

namespace tavik::test {
namespace {

std::string current_thread_name() {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// A scheduler with the built-in executors on a private host tree and a
// black box in a temporary directory; each node notes the threads that
// called its enter_safe_state.
struct EstopRun {
    FakeHost host;
    TempDir dir{"estop_run"};
    Scheduler sched;
    std::string topic = unique_name("estop_ev");
    std::map<std::string, std::shared_ptr<Script>> scripts;
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> safed_on;

    // On the system's time unless `time` is given.
    explicit EstopRun(std::shared_ptr<LoopTime> time = LoopTime::system()) : sched(std::move(time)) {
        sched.platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
        if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
        sched.settings.working_dir = dir.path();
        sched.settings.black_box_size_mb = 1;
    }

    std::shared_ptr<Script> add(const std::string& name, const std::function<void(NodeRegistration&)>& setup) {
        auto script = std::make_shared<Script>();
        script->on_safe_state = [this, name] {
            std::lock_guard lock(mutex);
            safed_on[name].push_back(current_thread_name());
        };
        NodeRegistration reg(std::make_unique<ScriptedNode>(name, script));
        setup(reg);
        EXPECT_TRUE(reg.validate().ok());
        sched.add_configured(std::move(reg));
        scripts[name] = script;
        return script;
    }

    // The RT, compute, async-I/O and event nodes.
    void add_executor_nodes(const std::function<void(NodeRegistration&)>& rt_setup) {
        add("rt", rt_setup);
        add("cpu", [](NodeRegistration& r) { r.compute(); });
        add("io", [](NodeRegistration& r) { r.async_io(); });
        add("ev", [&](NodeRegistration& r) { r.on(topic); });
    }

    std::vector<std::string> events(std::string_view kind) {
        std::vector<std::string> out;
        sched.monitors.black_box->with([&](BlackBox& b) {
            for (const BlackBoxRecord& r : b.records()) {
                if (black_box_event_kind(r.event) != kind) continue;
                if (const auto* e = std::get_if<bbe::EmergencyStop>(&r.event)) out.push_back(e->reason);
                if (const auto* e = std::get_if<bbe::SchedulerStop>(&r.event)) out.push_back(e->reason);
            }
        });
        return out;
    }
};

const std::vector<std::string> kEveryNode{"main", "rt", "cpu", "io", "ev"};

TEST(EmergencyStop, LatchedOnTheSchedulersThreadEveryNodeIsSafedOnItsOwnThread) {
    EstopRun run;
    run.add_executor_nodes([](NodeRegistration& r) { r.rate_hz = r.timing_rate_hz = 200.0; });
    auto main = run.add("main", [](NodeRegistration&) {});
    main->on_tick = [&run, sc = main.get()] {
        if (sc->ticks == 20) run.sched.monitors.safety->trigger_emergency_stop("operator pressed the stop button");
    };
    Console console;
    ASSERT_TRUE(run.sched.run_with_filter(std::nullopt, 60s).ok());
    console.take();
    EXPECT_EQ(run.scripts["main"]->ticks, 20);  // the run ended in that cycle
    const std::map<std::string, std::string> thread_of{{"main", current_thread_name()},
                                                       {"rt", "tavik-rt"},
                                                       {"cpu", "tavik-compute"},
                                                       {"io", "tavik-async-io"},
                                                       {"ev", "tavik-event-ev"}};
    for (const std::string& name : kEveryNode) {
        ASSERT_EQ(run.safed_on[name].size(), 1u) << name;
        EXPECT_EQ(run.safed_on[name][0], thread_of.at(name)) << name;
    }
    EXPECT_EQ(run.events("EmergencyStop"),
              std::vector<std::string>{"Safety monitor triggered emergency stop: operator pressed the stop button"});
    EXPECT_EQ(run.events("SchedulerStop"), std::vector<std::string>{"Emergency stop: operator pressed the stop button"});
    EXPECT_EQ(run.sched.run_state.last_stop_reason(), "Emergency stop: operator pressed the stop button");
}

TEST(EmergencyStop, FromARealTimeMissPolicyEveryNodeIsSafedOnceAndTheCauseRecorded) {
    EstopRun run;
    run.add_executor_nodes([](NodeRegistration& r) {
        r.rate_hz = 200.0;
        r.budget = 1ms;
        r.deadline = 2ms;
        r.on_miss = Miss::Stop;
    });
    run.scripts["rt"]->on_tick = [sc = run.scripts["rt"].get()] {
        if (sc->ticks == 10) std::this_thread::sleep_for(5ms);  // misses its deadline
    };
    run.add("main", [](NodeRegistration&) {});
    Console console;
    ASSERT_TRUE(run.sched.run_with_filter(std::nullopt, 60s).ok());
    console.take();
    // The RT thread ended the run itself; whichever thread got there first
    // safed each node, and none twice.
    for (const std::string& name : kEveryNode) EXPECT_EQ(run.safed_on[name].size(), 1u) << name;
    EXPECT_EQ(run.events("EmergencyStop"),
              std::vector<std::string>{
                  "Safety monitor triggered emergency stop: RT node 'rt' deadline miss escalated to emergency stop"});
    EXPECT_EQ(run.events("SchedulerStop"),
              std::vector<std::string>{"Emergency stop: RT node 'rt' deadline miss escalated to emergency stop"});
    EXPECT_EQ(run.sched.monitors.safety->state(), SafetyState::EmergencyStop);
}

TEST(EmergencyStop, AMainThreadNodeHungInItsTickIsCaughtByTheWatchdogThread) {
    // The loop runs on simulated time, which moves only when the loop paces
    // and when the hung tick moves it: no tick before the hang comes late,
    // however loaded the machine. The executors keep the real time, which
    // nothing here measures; the watchdog thread wakes on real time and
    // grades on the loop's.
    auto time = std::make_shared<SimTime>();
    EstopRun run(std::make_shared<SimLoopTime>(time));
    run.add_executor_nodes([](NodeRegistration& r) { r.rate_hz = r.timing_rate_hz = 200.0; });
    std::atomic<bool> in_hung_tick{false};
    std::atomic<bool> cpu_safed{false};
    std::atomic<bool> safed_while_hung{false};
    run.scripts["cpu"]->on_safe_state = [&] {
        safed_while_hung = in_hung_tick.load();
        cpu_safed = true;
    };
    auto main = run.add("main", [](NodeRegistration& r) { r.watchdog = 200ms; });
    main->on_tick = [&, sc = main.get()] {
        if (sc->ticks != 5) return;
        in_hung_tick = true;
        time->advance(1s);  // hung for five time-outs
        // Held until the compute node has entered its safe state on its own
        // thread; the limit only ends a hold that nothing would end.
        (void)eventually([&] { return cpu_safed.load(); }, 60s);
        in_hung_tick = false;
    };
    Console console;
    ASSERT_TRUE(run.sched.run_with_filter(std::nullopt, 120s).ok());
    console.take();
    EXPECT_TRUE(safed_while_hung);  // safed on its own thread while the main thread was still held
    EXPECT_EQ(main->ticks, 5);
    EXPECT_EQ(run.sched.monitors.safety->state(), SafetyState::EmergencyStop);
    EXPECT_TRUE(has_line_with(console.out, " Watchdog critical: 'main' (3x timeout) — EMERGENCY STOP"));
    EXPECT_EQ(run.events("EmergencyStop"),
              std::vector<std::string>{"Safety monitor triggered emergency stop: Critical node main watchdog at 3x "
                                       "timeout"});
    for (const char* name : {"main", "rt", "io", "ev"}) {
        EXPECT_EQ(run.safed_on[name].size(), 1u) << name;
    }
}

// The lines of the watchdog thread are true of the node it caught, whichever
// thread grades first: one of the scheduler's own nodes may hold that thread
// inside its tick; a node on an executor holds only its own, and is isolated
// and said to be as the loop would, once, so the run's lines are the same
// whether the loop or this thread came first. Either way the stop's reason
// calls the node critical, as its watchdog made it.
constexpr const char* kIsolatedOnItsExecutor =
    "   enter_safe_state() was queued on the node's own executor thread; if the node is hung inside tick() that "
    "thread cannot run it, so the node's own safing may never execute. The emergency stop does not depend on it.";

struct CaughtCase {
    const char* label;
    bool on_executor;
    std::vector<std::string> lines;
};

class WatchdogThreadLine : public testing::TestWithParam<CaughtCase> {};

TEST_P(WatchdogThreadLine, SaysWhenTheRunEndsAndWhatTheNodeIs) {
    const CaughtCase& c = GetParam();
    auto time = std::make_shared<SimTime>();
    auto loop_time = std::make_shared<SimLoopTime>(time);
    auto monitor = std::make_shared<SafetyMonitor>(100);
    const uint64_t t0 = mono_ns(loop_time->now());
    monitor->add_critical_node("hung", 10ms, t0);
    auto running = std::make_shared<RunFlag>(true);
    auto control_map = std::make_shared<NodeControlMap>();
    control_map->register_node("hung");
    std::vector<std::string> on_executors;
    if (c.on_executor) on_executors.push_back("hung");
    Console console;
    auto thread = WatchdogThread::start(monitor, control_map, on_executors, running, loop_time);
    ASSERT_NE(thread, nullptr);
    time->advance(1s);  // a hundred time-outs without a feed
    EXPECT_TRUE(eventually([&] { return !running->load(); }));
    thread.reset();
    // The loop grading the same watchdog afterwards says nothing more.
    if (c.on_executor) isolate_executor_node(*control_map, "hung");
    console.take();
    EXPECT_EQ(console.out, c.lines);
    EXPECT_EQ(monitor->emergency_stop_reason(), std::optional<std::string>("Critical node hung watchdog at 3x timeout"));
    EXPECT_EQ(control_map->health("hung"), c.on_executor ? NodeHealthState::Isolated : NodeHealthState::Healthy);
    EXPECT_EQ(control_map->take_safe_state_request("hung"), c.on_executor);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, WatchdogThreadLine,
    testing::Values(CaughtCase{"on_the_scheduler_thread", false,
                               {" Watchdog critical: 'hung' (3x timeout) — EMERGENCY STOP; the nodes on executors enter "
                                "their safe state and the run ends when the scheduler thread is free again"}},
                    CaughtCase{"on_an_executor", true,
                               {" Watchdog critical: 'hung' (3x timeout) — Isolated. Emergency stop latched.",
                                kIsolatedOnItsExecutor}}),
    [](const auto& info) { return std::string(info.param.label); });

// Of two threads grading one executor node's watchdog at once, one isolates
// it and prints its line; the other changes nothing.
TEST(WatchdogThread, AnExecutorNodeIsIsolatedOnceByWhicheverThreadGradesFirst) {
    for (int round = 0; round < 50; ++round) {
        NodeControlMap map;
        map.register_node("n");
        Console console;
        {
            std::barrier start(2);
            std::jthread other([&] {
                start.arrive_and_wait();
                isolate_executor_node(map, "n");
            });
            start.arrive_and_wait();
            isolate_executor_node(map, "n");
        }
        console.take();
        ASSERT_EQ(console.out.size(), 2u) << round;
        EXPECT_EQ(console.out[1], kIsolatedOnItsExecutor);
        EXPECT_TRUE(map.take_safe_state_request("n"));
        EXPECT_FALSE(map.raise_health("n", NodeHealthState::Unhealthy));  // Isolated stays
    }
}

TEST(WatchdogThread, GradesAQuarterOfTheShortestTimeoutWithinBounds) {
    EXPECT_EQ(WatchdogThread::interval_for(20ms), 5ms);
    EXPECT_EQ(WatchdogThread::interval_for(2ms), 1ms);
    EXPECT_EQ(WatchdogThread::interval_for(10s), 100ms);
}

}  // namespace
}  // namespace tavik::test
