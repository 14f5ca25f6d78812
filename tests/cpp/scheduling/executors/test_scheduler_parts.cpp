// The parts the run loop and the executors share: profiler, control map,
// bounded join, executor primitives, node names, thread real-time errors,
// capability detection, the timing report and the run-end sequence.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/tick_context.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/discovery/node_name.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "scheduling/executors/thread_rt.hpp"
#include "scheduling/run/timing_report.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using namespace test;

// Expected values follow the profiler's arithmetic: a failure recorded with no ticks gives 1/(0+1)
// = 1.0, and the later one, after three ticks, gives 2 failures / (3 ticks + 2 failures) = 0.4, so
// the rate is recomputed only at failure time.
TEST(RuntimeProfiler, RunningStatistics) {
    RuntimeProfiler p;
    p.record_node_failure("n");
    EXPECT_DOUBLE_EQ(p.snapshot().at("n").failure_rate, 1.0);  // before any tick
    p.record("n", 10us);
    EXPECT_EQ(p.snapshot().at("n").stddev_us, 0.0);  // one sample
    // With 10, 20 and 30 us the squared deviations sum to 100 + 0 + 100 = 200, and 200/(3-1) = 100
    // gives a stddev of 10, which is the sample (n-1) form; the population form would give about
    // 8.16.
    p.record("n", 20us);
    p.record("n", 30us);
    const NodeStats s = p.snapshot().at("n");
    EXPECT_EQ(s.count, 3u);
    EXPECT_DOUBLE_EQ(s.avg_us, 20.0);
    EXPECT_DOUBLE_EQ(s.stddev_us, 10.0);
    EXPECT_DOUBLE_EQ(s.min_us, 10.0);
    EXPECT_DOUBLE_EQ(s.max_us, 30.0);
    EXPECT_DOUBLE_EQ(s.failure_rate, 1.0);  // moves only when a failure is recorded
    p.record_node_failure("n");
    EXPECT_DOUBLE_EQ(p.snapshot().at("n").failure_rate, 0.4);
    // Only record() counts toward total_ticks: three samples give 3, and the two failures add
    // nothing.
    EXPECT_EQ(p.total_ticks(), 3u);
    // Once disabled, record() keeps no data, so a name first seen after this never appears in the
    // snapshot.
    p.set_enabled(false);
    p.record("other", 1us);
    EXPECT_EQ(p.snapshot().count("other"), 0u);
}

// Flags are keyed by node name, and a name that was never registered reads as not paused and
// Healthy instead of failing.
TEST(NodeControlMap, FlagsByName) {
    NodeControlMap m;
    m.register_node("a");
    m.set_paused("a", true);
    m.set_health("a", NodeHealthState::Unhealthy);
    m.register_node("a");  // keeps the flags
    EXPECT_TRUE(m.is_paused("a"));
    EXPECT_EQ(m.health("a"), NodeHealthState::Unhealthy);
    EXPECT_FALSE(m.is_paused("nobody"));
    EXPECT_EQ(m.health("nobody"), NodeHealthState::Healthy);
    // A safe-state request is a one-shot flag: take_safe_state_request reports it once and clears
    // it.
    m.request_safe_state("a");
    EXPECT_TRUE(m.take_safe_state_request("a"));
    EXPECT_FALSE(m.take_safe_state_request("a"));  // one call per request
}

// Three outcomes of a bounded join: the body's value, nullopt with a "panicked" line for a body
// that throws, and nullopt with a detach line for a body still running at the timeout.
TEST(JoinWithTimeout, ResultsPanicsAndStalls) {
    auto ok = ExecutorThread<int>::spawn("tavik-test", [] { return 42; });
    EXPECT_EQ(join_with_timeout(std::move(ok), "Test", 3s), 42);

    // Console captures the lines the join prints, so they can be compared after take().
    Console console;
    auto thrower = ExecutorThread<int>::spawn("tavik-test", []() -> int { throw std::runtime_error("x"); });
    EXPECT_EQ(join_with_timeout(std::move(thrower), "Thrower", 3s), std::nullopt);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The stalled body polls a shared flag instead of blocking, so the test can let it finish
    // after the join has detached it.
    auto stalled = ExecutorThread<int>::spawn("tavik-test", [release] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return 1;
    });
    // With no late handler the detach message says the thread's nodes are dropped without a
    // shutdown, unlike the message in the next test.
    EXPECT_EQ(join_with_timeout(std::move(stalled), "Stuck", 30ms), std::nullopt);
    release->store(true);  // the detached thread ends on its own
    console.take();
    EXPECT_EQ(console.out,
              (std::vector<std::string>{"[Thrower] thread panicked during stop",
                                        "[Stuck] thread did not exit within 30ms — detaching (possible stalled tick); it "
                                        "ticks no more, and its nodes are dropped without a shutdown when that tick "
                                        "returns."}));
}

// A thread left behind hands its value to the join's `late` handler, on its
// own thread, once it ends; one that ends in time hands it to the join.
TEST(JoinWithTimeout, ALeftBehindThreadHandsItsValueOnWhenItEnds) {
    Console console;
    auto handed = std::make_shared<std::atomic<int>>(0);
    // The handler writes into a shared_ptr because it runs on the detached thread, which can
    // outlive this stack frame's locals.
    auto late = [handed](int v) { handed->store(v); };
    auto quick = ExecutorThread<int>::spawn("tavik-test", [] { return 7; });
    EXPECT_EQ(join_with_timeout(std::move(quick), "Quick", 3s, late), 7);
    // A thread joined in time returns its value through the join, and the late handler is not
    // called.
    EXPECT_EQ(handed->load(), 0);

    auto release = std::make_shared<std::atomic<bool>>(false);
    auto stalled = ExecutorThread<int>::spawn("tavik-test", [release] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return 5;
    });
    EXPECT_EQ(join_with_timeout(std::move(stalled), "Stuck", 30ms, late), std::nullopt);
    // Right after the detach the late handler has not run yet, because the body is still looping.
    EXPECT_EQ(handed->load(), 0);
    release->store(true);
    // Polls for about 5 s at most, 5000 tries of 1 ms, for the detached thread to finish and call
    // the handler with its 5.
    for (int i = 0; i < 5000 && handed->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handed->load(), 5);
    console.take();
    EXPECT_EQ(console.out, (std::vector<std::string>{
                               "[Stuck] thread did not exit within 30ms — detaching (possible stalled tick); it ticks "
                               "no more, and its nodes are shut down and given back to the scheduler when that tick "
                               "returns."}));
}

// Code on an executor thread learns when its run let go of the thread: a
// thread joined in time never does, a thread left behind does from the
// moment of the detach on (a tick that returns after it counts as failed).
TEST(JoinWithTimeout, AThreadLearnsWhenItsRunLeftItBehind) {
    // left_behind_at() is empty on any thread that no ExecutorThread started, and empty inside a
    // body that was joined in time.
    EXPECT_EQ(left_behind_at(), std::nullopt);  // not an executor thread
    auto quick = ExecutorThread<bool>::spawn("tavik-test", [] { return !left_behind_at().has_value(); });
    EXPECT_EQ(join_with_timeout(std::move(quick), "Quick", 3s), true);

    Console console;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // -1 means the body has not reported yet; 0 means it reported and left_behind_at() was empty;
    // a positive value is the detach instant in ns after start.
    auto seen = std::make_shared<std::atomic<int64_t>>(-1);  // ns after the join's start; 0: nothing seen
    const MonoInstant start = mono_now();
    // A late handler is passed so that the join's late-handler path is the one being tested.
    auto late = [](bool) {};
    auto stalled = ExecutorThread<bool>::spawn("tavik-test", [release, seen, start] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
        const std::optional<MonoInstant> at = left_behind_at();
        seen->store(at ? (*at - start).count() : 0);
        return true;
    });
    EXPECT_EQ(join_with_timeout(std::move(stalled), "Stuck", 30ms, late), std::nullopt);
    const MonoInstant detached = mono_now();
    release->store(true);
    // Waits for the released body to store what it saw, for about 5 s at most.
    for (int i = 0; i < 5000 && seen->load() < 0; ++i) std::this_thread::sleep_for(1ms);
    // Let go of after the join had waited its 30 ms, before it returned.
    EXPECT_GE(seen->load(), std::chrono::nanoseconds(30ms).count());
    // The detach instant cannot come later than the moment the join returned, taken just after the
    // join.
    EXPECT_LE(seen->load(), (detached - start).count());
    console.take();
}

// A starter waits until its thread's body says it is at work, or until a
// body that never says so has ended (by returning or throwing); a thread
// that no ExecutorThread started marking itself changes nothing.
TEST(JoinWithTimeout, AStarterWaitsUntilItsThreadIsAtWork) {
    // Marking readiness on a thread that no ExecutorThread started is a no-op, so it must not
    // disturb the spawns below.
    mark_thread_ready();  // not an executor thread
    auto at_work = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto worker = ExecutorThread<int>::spawn("tavik-test", [at_work, release] {
        // The 50 ms delay makes a wait_until_ready that returned early visible: at_work would
        // still be false.
        std::this_thread::sleep_for(50ms);  // a thread that starts late
        at_work->store(true);
        mark_thread_ready();
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return 3;
    });
    // Blocks until the body calls mark_thread_ready(); the body keeps running afterwards until
    // released.
    worker.wait_until_ready();
    EXPECT_TRUE(at_work->load());
    release->store(true);
    EXPECT_EQ(join_with_timeout(std::move(worker), "Worker", 30s), 3);

    // This body never marks itself ready, so wait_until_ready returns only once the body has
    // returned.
    auto silent = ExecutorThread<int>::spawn("tavik-test", [] { return 4; });
    silent.wait_until_ready();
    EXPECT_EQ(join_with_timeout(std::move(silent), "Silent", 30s), 4);
    Console console;
    // A throwing body that never marked itself ready also ends the wait, and the join then yields
    // nullopt.
    auto thrower = ExecutorThread<int>::spawn("tavik-test", []() -> int { throw std::runtime_error("x"); });
    thrower.wait_until_ready();
    EXPECT_EQ(join_with_timeout(std::move(thrower), "Thrower", 30s), std::nullopt);
}

// Applies degradation actions and safe-state requests to one node and checks the node flags, the
// control map, the diagnostic ring and the safety monitor's stats.
TEST(ExecutorPrimitives, DegradationAndSafeStateRequests) {
    SimScheduler s;
    auto script = s.add("cam", [](NodeRegistration& r) { r.rate_hz = 100.0; });
    RegisteredNode& n = s.sched.nodes[0];
    SharedMonitors m;
    m.control_map = std::make_shared<NodeControlMap>();
    m.control_map->register_node("cam");
    m.safety_monitor = std::make_shared<SafetyMonitor>(100);
    m.verbose = false;
    // Drains the diagnostic ring into a no-op so that the later drain returns only the lines this
    // test produced.
    rt_diag_drain([](std::string_view) {});
    // reduce_rate writes the new rate straight into the node's rate_hz, here 100 Hz down to 50 Hz.
    primitives::apply_degradation_action(n, DegradationAction::reduce_rate("cam", 50.0), m);
    EXPECT_EQ(n.rate_hz, 50.0);
    // Isolation sets the node's health in the control map and also enters the safe state, as the
    // first ring line shows.
    primitives::apply_degradation_action(n, DegradationAction::isolate("cam"), m);
    EXPECT_EQ(m.control_map->health("cam"), NodeHealthState::Isolated);
    // A safe-state hook that throws still leaves the node stopped; the exception does not escape
    // honor_safe_state_request.
    script->on_safe_state = [] { throw std::runtime_error("no"); };
    m.control_map->request_safe_state("cam");
    primitives::honor_safe_state_request(n, m);
    // The second call finds no pending request, because the first call took it, so the hook is not
    // called again.
    primitives::honor_safe_state_request(n, m);  // taken once
    EXPECT_TRUE(n.stopped);
    // Two safe-state entries in total: one from the isolation and one from the honored request.
    EXPECT_EQ(script->safe_states, 2);
    // kill calls shutdown on the node (shut_down becomes true) and logs a KILL line to the ring.
    primitives::apply_degradation_action(n, DegradationAction::kill("cam"), m);
    std::vector<std::string> ring;
    rt_diag_drain([&](std::string_view line) { ring.emplace_back(line); });
    EXPECT_EQ(ring, (std::vector<std::string>{
                               " Degradation: 'cam' — isolated, entered safe state",
                               " KILL: 'cam' — permanently removed from execution after shutdown()"}));
    EXPECT_TRUE(n.shut_down);
    // Three actions were applied, and the monitor counts two degrade activations.
    EXPECT_EQ(m.safety_monitor->get_stats().degrade_activations, 2u);
    // Only the safe-state hook moves the run's safety state to SafeState.
    EXPECT_EQ(m.safety_monitor->state(), SafetyState::Normal);
}

TEST(NodeNames, EscapingAndValidation) {
    EXPECT_EQ(escape_control_chars("ok"), "ok");
    EXPECT_EQ(escape_control_chars("a\x1b" "b"), "a\\x1bb");
    EXPECT_EQ(escape_control_chars("tab\there"), "tab\\x09here");
    // The two bytes C2 85 encode one code point and become a single \x85 escape of that code
    // point, not two byte escapes.
    EXPECT_EQ(escape_control_chars("c1\xC2\x85!"), "c1\\x85!");  // U+0085
    EXPECT_EQ(escape_control_chars("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(escape_control_chars("sep\xE2\x80\xA8par\xE2\x80\xA9"), "sep\\u2028par\\u2029");  // line breakers
    EXPECT_EQ(validate_node_name("cam.front-1_v2"), std::nullopt);
    EXPECT_EQ(validate_node_name(""), "node name must not be empty");
    // 255 characters is the largest accepted length; 256 is rejected, and the message reports the
    // actual length.
    EXPECT_EQ(validate_node_name(std::string(255, 'a')), std::nullopt);
    EXPECT_EQ(validate_node_name(std::string(256, 'a')), "node name too long (256 chars, max 255)");
    EXPECT_EQ(validate_node_name("a..b"), "node name must not contain '..'");
    // The error names the rejected name and lists the allowed set; '/' is outside it.
    EXPECT_EQ(validate_node_name("a/b"), "node name 'a/b' contains invalid characters (allowed: a-z A-Z 0-9 _ - .)");
}

// Maps priority error messages to error kinds by their text, then checks affinity pinning on a
// throwaway thread.
TEST(ThreadRt, ErrorsAndAffinity) {
    // Text with EPERM or CAP_SYS_NICE counts as PermissionDenied, "not supported" as NotSupported,
    // and any other text as a generic Scheduling error.
    EXPECT_EQ(classify_priority_error("sched_setscheduler: EPERM").kind, RuntimeError::Kind::PermissionDenied);
    EXPECT_EQ(classify_priority_error("needs CAP_SYS_NICE").kind, RuntimeError::Kind::PermissionDenied);
    EXPECT_EQ(classify_priority_error("policy not supported").kind, RuntimeError::Kind::NotSupported);
    EXPECT_EQ(classify_priority_error("odd").kind, RuntimeError::Kind::Scheduling);
    EXPECT_EQ((RuntimeError{RuntimeError::Kind::CpuAffinity, "x"}).to_string(), "CPU affinity error: x");
    // On a thread of its own, so the test process keeps its affinity.
    std::thread([] {
        // An empty core list succeeds, with an empty message and no CPU chosen.
        EXPECT_EQ(set_thread_affinity({}).value().line, "");
        EXPECT_EQ(set_thread_affinity({}).value().cpu, std::nullopt);
        // A list whose only entry can't be used fails, and the message lists the requested cores.
        auto r = set_thread_affinity({100000});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "CPU affinity error: Failed to pin to cores [100000]");
        Console console;
        const sys::CpuList& process = sys::process_cpus();
        // The last position of the process's CPUs, after an earlier pin of this
        // thread to its first: the line names the CPU the thread is on.
        auto first = set_thread_affinity({0});
        ASSERT_TRUE(first.ok());
        // The unusable 100000 is passed over, and position size()-1 resolves to process.back(),
        // the process's last allowed CPU.
        auto pinned = set_thread_affinity({100000, process.size() - 1});
        ASSERT_TRUE(pinned.ok());
        EXPECT_EQ(pinned.value().cpu, process.back());
        EXPECT_EQ(pinned.value().line, fmt::format("[RT] Pinned thread to core {}", process.back()));  // for the caller to print
        EXPECT_EQ(::sched_getcpu(), static_cast<int>(process.back()));
        console.take();
        // set_thread_affinity prints nothing itself; it only returns the line for the caller to
        // print.
        EXPECT_TRUE(console.out.empty());
    }).join();
}

// Builds a fake sysfs/proc tree under a temporary directory and points detection at it through
// HostPaths.
TEST(RuntimeCapabilities, NumaFromAnInjectedTree) {
    const TempDir tmp("caps");
    const auto& root = tmp.path();
    sys::HostPaths paths{root / "proc", root / "sys", root / "run"};
    std::filesystem::create_directories(root / "sys/devices/system/node/node0");
    std::filesystem::create_directories(root / "sys/devices/system/node/node2");
    // nodex has no numeric suffix and is ignored; node0 and node2 make numa_nodes 3, the highest
    // index plus one, not the count of directories.
    std::filesystem::create_directories(root / "sys/devices/system/node/nodex");
    std::filesystem::create_directories(root / "proc");
    std::ofstream(root / "sys/devices/system/node/node0/cpulist") << "0-3\n";
    // cpulist syntax: "0-3" expands to a range and "4,6" to single CPUs.
    std::ofstream(root / "sys/devices/system/node/node2/cpulist") << "4,6\n";
    RuntimeCapabilities c = RuntimeCapabilities::detect(paths);
    EXPECT_TRUE(c.detected);
    EXPECT_EQ(c.numa_nodes, 3u);
    EXPECT_EQ(c.numa_cpus[0], (sys::CpuList{0, 1, 2, 3}));
    EXPECT_EQ(c.numa_cpus[2], (sys::CpuList{4, 6}));
    // Without any NUMA directory, detection falls back to one node holding a non-empty CPU list.
    std::filesystem::remove_all(root / "sys/devices/system/node");
    RuntimeCapabilities flat = RuntimeCapabilities::detect(paths);
    EXPECT_EQ(flat.numa_nodes, 1u);
    EXPECT_FALSE(flat.numa_cpus.at(0).empty());
}

// The tick context's period comes from the node's rate when one is set (250 Hz gives 4 ms),
// otherwise from the default passed in, here 10 ms.
TEST(TickContextOfANode, RateOrDefaultPeriod) {
    SimScheduler s;
    s.add("fast", [](NodeRegistration& r) {
        r.rate_hz = 250.0;
        r.budget = 1ms;
    });
    s.add("plain");
    std::thread([&] {
        set_node_tick_context(s.node("fast"), s.sched.run_state.clock(), 10ms);
        EXPECT_EQ(tick_context()->period, 4ms);
        EXPECT_EQ(tick_context()->budget, 1ms);
        EXPECT_TRUE(tick_context()->inside_tick());
        // Each set is paired with a clear before the next node's context is set.
        clear_node_tick_context();
        set_node_tick_context(s.node("plain"), s.sched.run_state.clock(), 10ms);
        EXPECT_EQ(tick_context()->period, 10ms);
        clear_node_tick_context();
    }).join();
    // 1/1e-15 Hz is 1e15 s, far more than Nanos can hold, so period_or clamps to Nanos::max()
    // instead of overflowing.
    s.node("fast").rate_hz = 1e-15;  // set at run time without validation
    EXPECT_EQ(s.node("fast").period_or(10ms), Nanos::max());
}

// --- the timing report
TEST(TimingReport, GoldenLines) {
    // Builds profiler stats and budget reports by hand so that the report's formatting can be
    // compared line by line.
    RuntimeProfiler::StatsMap stats;
    auto stat = [](double avg, double max, double sd, uint64_t count) {
        NodeStats s;
        s.avg_us = avg;
        s.max_us = max;
        s.stddev_us = sd;
        s.count = count;
        return s;
    };
    stats["planner"] = stat(123.4, 456.7, 12.34, 2000);
    stats["a_very_long_node_name_x"] = stat(0.5, 1.5, 0.0, 3);
    // idle has a count of zero, so it gets no row, yet it still counts toward "Ticked: 4", which
    // equals the number of stats entries.
    stats["idle"] = stat(0, 0, 0, 0);
    stats["nobudget"] = stat(5, 9, 1.5, 4);
    TimingReports reports;
    // The five numbers are min, max, avg, p99 and tick count, as the nobudget suggestion line
    // (min=1 avg=4 p99=7 max=9) and the Ticks column show.
    reports["planner"] = {"planner", 500us, {100, 900, 300, 400, 2000}, 11, 3};
    reports["nobudget"] = {"nobudget", std::nullopt, {1, 9, 4, 7, 4}, 0, 0};
    // The rule lines are 99 characters wide, matching the header row.
    const std::string eq(99, '='), dash(99, '-');
    // Rows are sorted by name; names over 20 characters are cut to 17 plus "..."; averages and
    // maxima are rounded (0.5 to 0, 1.5 to 2, 456.7 to 457) and stddev keeps one decimal; a
    // nonzero miss count gets a "!".
    EXPECT_EQ(timing_report_lines(stats, reports, 6),
              (std::vector<std::string>{
                  "\n" + eq,
                  "TIMING REPORT (per-node)",
                  eq,
                  "Node                  Avg(us)  P99(us)  Max(us)   Stddev Budget(us) Overruns    Ticks   Misses",
                  dash,
                  "a_very_long_node_...        0        -        2      0.0          -        0        -       -",
                  "nobudget                    5        7        9      1.5          -        0        4       0",
                  "planner                   123      400      457     12.3        500       11     2000       3!",
                  dash,
                  "Total nodes: 6  |  Ticked: 4",
                  "\nSuggestions:",
                  "  nobudget — no budget set (min=1us avg=4us p99=7us max=9us). Use .rate() to auto-derive budget",
                  "  planner — 11 overruns. Consider increasing budget or reducing tick complexity",
                  eq + "\n"}));
    // Without a safety monitor every node shows dashes and no suggestion.
    auto plain = timing_report_lines(stats, std::nullopt, 4);
    // Index 7 is the planner row: four header lines, the a_very_long and nobudget rows, then
    // planner.
    EXPECT_EQ(plain[7], "planner                   123        -      457     12.3          -        0        -       -");
    EXPECT_EQ(plain[9], "Total nodes: 4  |  Ticked: 4");
    EXPECT_EQ(plain[10], eq + "\n");
    // Empty stats produce no lines at all, not even the headers.
    EXPECT_TRUE(timing_report_lines({}, std::nullopt, 3).empty());
}

// --- run end and periodic monitoring with the black box and telemetry
std::vector<std::string> event_kinds(SharedBlackBox& box) {
    // Collects the kind name of each black-box record, in order, while holding the box's lock
    // through with().
    std::vector<std::string> kinds;
    box.with([&](BlackBox& b) {
        for (const auto& r : b.records()) kinds.emplace_back(black_box_event_kind(r.event));
    });
    return kinds;
}

// Makes both the black-box dump and the telemetry export fail by rooting their paths below a plain
// file, then checks the recorded events, the exported metric names and the messages printed at run
// end.
TEST(RunEnd, MonitoringAndFinalSequence) {
    SimScheduler s;
    // A dump path below a plain file: saving fails, which the run end reports.
    const auto blocker = std::filesystem::temp_directory_path() / unique_name("blackbox_blocker");
    std::ofstream(blocker) << "x";
    // BlackBox(1) sets how large the box is; the dump goes below the blocker file, so saving it at
    // run end fails.
    auto box = std::make_shared<SharedBlackBox>(BlackBox(1).with_path(blocker / "blackbox"));
    s.sched.monitors.black_box = box;
    s.sched.monitors.telemetry = std::make_unique<TelemetryManager>(
        TelemetryEndpoint::from_string(blocker.string() + "/telemetry.json"), 0);  // every pass exports, and fails
    auto a = s.add("a", [](NodeRegistration& r) {
        r.budget = 1ms;
        r.deadline = 2ms;
    });
    // A 3 ms tick exceeds both the 1 ms budget and the 2 ms deadline, giving one BudgetViolation
    // and one DeadlineMiss.
    a->on_tick = s.takes(3ms);
    Console console;
    ASSERT_TRUE(s.sched.tick_once().ok());
    // Each periodic_monitoring call exports telemetry, and each export fails, which gives the two
    // "Export failed" warnings counted below.
    s.sched.periodic_monitoring(s.loop_time->now() - 1s);
    s.sched.nodes[0].stopped = true;
    s.time->advance(5s);
    // With the only node stopped and 5 s passed, this pass records the Custom "1 nodes stopped"
    // event.
    s.sched.periodic_monitoring(s.loop_time->now() - 6s);
    std::vector<std::string> metrics;
    // Metric names are taken before finalize_run, with the node label appended so that per-node
    // metrics can be told apart.
    for (const Metric& m : s.sched.monitors.telemetry->snapshot().metrics) {
        metrics.push_back(m.name + (m.labels.empty() ? "" : "{node=" + m.labels.at("node") + "}"));
    }
    s.sched.finalize_run();
    console.take();
    EXPECT_EQ(event_kinds(*box), (std::vector<std::string>{"SchedulerStart", "BudgetViolation", "DeadlineMiss",
                                                           "Custom", "SchedulerStop"}));
    box->with([](BlackBox& b) {
        EXPECT_EQ(b.tick(), 2u);
        EXPECT_EQ(std::get<bbe::SchedulerStart>(b.records()[0].event).node_count, 1u);
        const auto& budget = std::get<bbe::BudgetViolation>(b.records()[1].event);
        // Budget and actual times are recorded in microseconds: 1 ms becomes 1000 and the 3 ms
        // tick becomes 3000.
        EXPECT_EQ(budget.budget_us, 1000u);
        EXPECT_EQ(budget.actual_us, 3000u);
        EXPECT_EQ(std::get<bbe::Custom>(b.records()[3].event).message, "1 nodes stopped");
        EXPECT_EQ(std::get<bbe::SchedulerStop>(b.records()[4].event).total_ticks, 1u);
    });
    std::sort(metrics.begin(), metrics.end());
    EXPECT_EQ(metrics, (std::vector<std::string>{"node_avg_duration_us{node=a}", "node_budget_overruns{node=a}",
                                                 "node_deadline_misses{node=a}", "node_tick_count{node=a}",
                                                 "nodes_active", "scheduler_ticks", "scheduler_uptime_secs"}));
    EXPECT_TRUE(std::any_of(console.out.begin(), console.out.end(),
                            [](const std::string& l) { return l.rfind("[BLACKBOX] Failed to save: ", 0) == 0; }));
    // The timing report goes to stderr, and the shutdown line is the last line on stdout.
    EXPECT_EQ(console.out.back(), "Scheduler shutdown complete");
    const auto export_warnings = std::count_if(console.err.begin(), console.err.end(), [](const std::string& l) {
        return l.find("[TELEMETRY] Export failed: ") != std::string::npos;
    });
    EXPECT_EQ(export_warnings, 2);
    EXPECT_TRUE(std::any_of(console.err.begin(), console.err.end(), [](const std::string& l) {
        return l.find("[TELEMETRY] Final export failed: ") != std::string::npos;
    }));
    EXPECT_TRUE(std::find(console.err.begin(), console.err.end(), "TIMING REPORT (per-node)") != console.err.end());
    std::filesystem::remove(blocker);
}

// Preparing the run creates the black box from the settings, but its start record waits for the
// first cycle and is written only once.
TEST(RunPreparation, BlackBoxFromTheConfiguration) {
    SimScheduler s;
    const TempDir tmp("workdir");
    const auto dir = tmp.path() / "work";
    // The box's write-ahead log goes under working_dir, at .tavik/blackbox/blackbox.wal, as
    // checked at the end.
    s.sched.settings.working_dir = dir;
    s.sched.settings.black_box_size_mb = 1;
    s.add("n");
    Console console;
    s.sched.finalize_and_init();
    console.take();
    ASSERT_TRUE(s.sched.monitors.black_box);
    EXPECT_TRUE(std::find(console.out.begin(), console.out.end(), "[SCHEDULER] Black box enabled (1MB buffer)") !=
                console.out.end());
    s.sched.monitors.black_box->with([](BlackBox& b) {
        // A 1 MB setting gives room for 5242 records.
        EXPECT_EQ(b.max_records(), 5242u);
        EXPECT_TRUE(b.records().empty());  // the start record comes with the first cycle
    });
    {
        Console quiet;
        ASSERT_TRUE(s.sched.tick_once().ok());
        ASSERT_TRUE(s.sched.tick_once().ok());
    }
    s.sched.monitors.black_box->with([](BlackBox& b) {
        ASSERT_EQ(b.records().size(), 1u);  // once, not per cycle
        const auto& start = std::get<bbe::SchedulerStart>(b.records().at(0).event);
        EXPECT_EQ(start.node_count, 1u);
        // With no rate configured, the start record carries the default 100 Hz.
        EXPECT_EQ(start.config, "rate=100Hz");
    });
    EXPECT_TRUE(std::filesystem::exists(dir / ".tavik" / "blackbox" / "blackbox.wal"));
}

// A black box configured when the scheduler is made (before any node is
// added) records each run's start with the nodes and the tick rate of that
// run, and each run's stop with why it stopped; a run asked for while the
// emergency stop is latched does not start: it records the stop and why.
TEST(RunPreparation, BlackBoxRecordsEachRunsStartAndStop) {
    // Checks the black box across two runs of one scheduler: a normal run, then a run refused
    // because the emergency stop is latched.
    SimScheduler s;
    const TempDir tmp("workdir");
    s.sched.settings.working_dir = tmp.path();
    SchedulerConfig config;
    config.monitoring.black_box_size_mb = 1;
    Console console;
    // The config is applied before any node exists, so the box must pick up the nodes and rate of
    // each run as it starts, not as they were at configuration.
    s.sched.apply_config(config);
    auto a = s.add("a", [](NodeRegistration& r) { r.rate_hz = 200.0; });
    s.add("b", [](NodeRegistration& r) { r.rate_hz = 200.0; });
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    const int ticks = a->ticks;
    s.sched.monitors.safety->trigger_emergency_stop("Critical node b watchdog at 3x timeout");
    // Setting the running flag again asks for a second run; the latched emergency stop makes it
    // return ok without ticking anything.
    s.sched.run_state.running()->store(true);
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 50ms).ok());
    console.take();
    // The refused run ticked no node: a's count is unchanged.
    EXPECT_EQ(a->ticks, ticks);
    EXPECT_EQ(console.out.back(),
              "[SCHEDULER] 'Scheduler' did not start this run: its emergency stop is latched (Critical node b watchdog "
              "at 3x timeout), and an emergency stop is final. No node was initialised or ticked; make a new "
              "Scheduler to run again.");
    std::vector<std::string> kinds;
    std::vector<std::string> texts;
    s.sched.monitors.black_box->with([&](BlackBox& b) {
        for (const BlackBoxRecord& r : b.records()) {
            kinds.emplace_back(black_box_event_kind(r.event));
            if (const auto* start = std::get_if<bbe::SchedulerStart>(&r.event)) {
                texts.push_back(fmt::format("{} {}", start->node_count, start->config));
            } else if (const auto* stop = std::get_if<bbe::SchedulerStop>(&r.event)) {
                texts.push_back(stop->reason);
            } else if (const auto* estop = std::get_if<bbe::EmergencyStop>(&r.event)) {
                texts.push_back(estop->reason);
            }
        }
    });
    // The refused run still writes a SchedulerStop, whose reason quotes the latched emergency
    // stop.
    EXPECT_EQ(kinds, (std::vector<std::string>{"SchedulerStart", "SchedulerStop", "EmergencyStop", "SchedulerStop"}));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "2 rate=200Hz", "Normal shutdown",
                         "Safety monitor triggered emergency stop: Critical node b watchdog at 3x timeout",
                         "Not started: the emergency stop is latched (Critical node b watchdog at 3x timeout)"}));
}

// A registry fake: each register_node hands out the next slot number, starting from next, and
// every write_slot call is kept in order for the test to check.
struct FakeRegistry final : SchedulerRegistry {
    std::optional<uint32_t> register_node(std::string_view, uint8_t, uint8_t, double) override { return next++; }
    void write_slot(uint32_t slot, const NodeSlotUpdate& u) override { writes.emplace_back(slot, u); }
    uint32_t next = 0;
    std::vector<std::pair<uint32_t, NodeSlotUpdate>> writes;
};

TEST(RegistrySlots, TicksWriteTheirNodesCounters) {
    SimScheduler s;
    auto a = s.add("a");
    a->on_tick = s.takes(2ms);
    auto registry = std::make_shared<FakeRegistry>();
    // The first registered node gets slot 7, so the write checked below must target slot 7.
    registry->next = 7;
    s.sched.discovery.use_registry(registry);
    s.sched.discovery.register_node("a", 0, 0, 0.0);
    Console quiet;
    ASSERT_TRUE(s.sched.tick_once().ok());
    ASSERT_EQ(registry->writes.size(), 1u);
    EXPECT_EQ(registry->writes[0].first, 7u);
    const NodeSlotUpdate& u = registry->writes[0].second;
    EXPECT_EQ(u.tick_count, 1u);
    // A 2 ms simulated tick is written as 2,000,000 ns in the last, average and max fields, since
    // it is the only sample.
    EXPECT_EQ(u.last_tick_ns, 2'000'000u);
    EXPECT_EQ(u.avg_tick_ns, 2'000'000u);
    EXPECT_EQ(u.max_tick_ns, 2'000'000u);

    SharedMonitors m;
    m.registry = registry;
    // Without a slot map, update_registry writes nothing.
    m.update_registry(s.node("a"), 5);  // no slot map: nothing written
    // Slot 70 is past the 64 slots, so it is skipped, and the write count stays at 1.
    m.slot_map = std::make_shared<const SlotMap>(SlotMap{{"a", 70}});  // beyond the 64 slots: nothing written
    m.update_registry(s.node("a"), 5);
    EXPECT_EQ(registry->writes.size(), 1u);
    // A valid slot in the map is used as given, so the write goes to slot 3, not the registry's
    // own slot 7.
    m.slot_map = std::make_shared<const SlotMap>(SlotMap{{"a", 3}});
    m.update_registry(s.node("a"), 5);
    EXPECT_EQ(registry->writes.back().first, 3u);
}

}  // namespace
}  // namespace tavik
