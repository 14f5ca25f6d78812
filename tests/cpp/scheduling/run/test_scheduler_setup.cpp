// Scheduler construction, configuration, admission, run preparation and the
// initialisation, re-initialisation and shutdown of nodes.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "scheduler_fixture.hpp"

namespace tavik {
namespace {

using namespace test;

// Matches whole lines only, so a test can check for one printed line without depending on the
// order or the number of the others.
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Sets an environment variable for the life of the guard.
struct EnvGuard {
    // Records any previous value before changing it; a null value unsets the variable rather than
    // setting it to an empty string.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the value seen at construction, or unsets the variable if it had none, so later
    // tests in the same process see the environment as it was.
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Holds the caller's pointer, not a copy; every use here passes a string literal, which
    // outlives the guard.
    const char* name_;
    // Empty means the variable was unset at construction, which the destructor turns back into an
    // unset variable.
    std::optional<std::string> old_;
};

// An empty TAVIK_NODE_NAME falls back to the default name "Scheduler"; a non-empty one is used
// exactly as given.
TEST(SchedulerNew, NameAndNetworkingFromTheEnvironment) {
    {
        EnvGuard g("TAVIK_NODE_NAME", "");
        EXPECT_EQ(SimScheduler().sched.settings.name, "Scheduler");
    }
    {
        EnvGuard g("TAVIK_NODE_NAME", "robot_a");
        EXPECT_EQ(SimScheduler().sched.settings.name, "robot_a");
    }
    struct Case {
        const char* value;
        bool enabled;
    };
    // Only the spellings FALSE, False and 0 turn networking off; "no", "off", an empty value and
    // an unset variable all leave it on, and the table pins down that exact split.
    for (Case c : {Case{"FALSE", false}, Case{"False", false}, Case{"0", false}, Case{"no", true}, Case{"off", true},
                   Case{"", true}, Case{nullptr, true}}) {
        EnvGuard g("TAVIK_NET_ENABLED", c.value);
        // Streams "(unset)" for the null case, because streaming a null char pointer is not
        // allowed.
        EXPECT_EQ(SimScheduler().sched.settings.net_enabled, c.enabled) << (c.value ? c.value : "(unset)");
    }
    // With no configuration applied: a 10ms period (100 Hz, as the admission test's "from 100.0
    // Hz" line also shows), the running flag armed and verbose output on.
    SimScheduler s;
    EXPECT_EQ(s.sched.run_state.tick_period(), 10ms);
    EXPECT_TRUE(s.sched.run_state.running()->load());
    EXPECT_TRUE(s.sched.settings.verbose);
}

TEST(SchedulerConfig, TickRateGivesThePeriod) {
    struct Case {
        double rate;
        Nanos period;
    };
    // Rates that are zero, negative, NaN or infinite keep the 10ms default; any other rate gives
    // one second divided by it. For 3 Hz that is 333333.33us, and the expected value is 333'333us.
    // For 250 Hz it is exactly 4ms.
    for (Case c : {Case{0, 10ms}, Case{-5, 10ms}, Case{NAN, 10ms}, Case{INFINITY, 10ms}, Case{3, 333'333us},
                   Case{250, 4ms}}) {
        SimScheduler s;
        SchedulerConfig config;
        config.tick_rate = c.rate;
        // Captures and discards what apply_config prints, since only the resulting period is
        // checked here.
        Console quiet;
        s.sched.apply_config(config);
        EXPECT_EQ(s.sched.run_state.tick_period(), c.period) << c.rate;
    }
}

// Of the two degradations, only the High one (memory locking, per RtDegradationMapping) is printed
// as the require_rt failure; the Low priority clamp does not appear. The empty cpu_cores list is
// why the last line prints "[]".
TEST(SchedulerConfig, RequireRtWithAHighDegradationIsFlagged) {
    SimScheduler s;
    s.sched.platform.rt_degradations.push_back(RtFeatureDegradation::from({RtDegradation::MemoryLockUnavailable{"EPERM"}}));
    s.sched.platform.rt_degradations.push_back(RtFeatureDegradation::from({RtDegradation::PriorityClamped{120, 99}}));
    SchedulerConfig config;
    config.require_rt = true;
    config.cpu_cores = sys::CpuList{};
    Console console;
    s.sched.apply_config(config);
    console.take();
    EXPECT_EQ(console.out, (std::vector<std::string>{
                               "[SCHEDULER] require_rt() FAILED: Memory Locking: MemoryLockUnavailable(\"EPERM\")",
                               "  Use .prefer_rt() to run with graceful degradation instead.",
                               "CPU cores configuration: []"}));
    EXPECT_TRUE(s.sched.platform.require_rt_failed);
}

TEST(SchedulerConfig, RtDegradationMapping) {
    struct Case {
        RtDegradation d;
        RtFeature feature;
        DegradationSeverity severity;
    };
    // Both a clamped priority and a degraded scheduler map to RtPriority, but one is Low and the
    // other High. In every case the reason is the degradation's own to_string text.
    for (const Case& c : {Case{{RtDegradation::MemoryLockUnavailable{"x"}}, RtFeature::MemoryLocking, DegradationSeverity::High},
                          Case{{RtDegradation::PriorityClamped{99, 50}}, RtFeature::RtPriority, DegradationSeverity::Low},
                          Case{{RtDegradation::SchedulerDegraded{"x"}}, RtFeature::RtPriority, DegradationSeverity::High},
                          Case{{RtDegradation::AffinityUnavailable{"x"}}, RtFeature::CpuAffinity, DegradationSeverity::Medium},
                          Case{{RtDegradation::NoPreemptRt{}}, RtFeature::RtPriority, DegradationSeverity::Medium}}) {
        RtFeatureDegradation e = RtFeatureDegradation::from(c.d);
        EXPECT_EQ(e.feature, c.feature) << c.d.to_string();
        EXPECT_EQ(e.severity, c.severity) << c.d.to_string();
        EXPECT_EQ(e.reason, c.d.to_string());
    }
    // The display name is spaced for people to read, while the debug name is the enumerator as
    // written.
    EXPECT_EQ(rt_feature_display(RtFeature::NumaPinning), "NUMA Pinning");
    EXPECT_EQ(rt_feature_debug(RtFeature::SafetyMonitor), "SafetyMonitor");
}

TEST(SchedulerConfig, RtCoresFromText) {
    // Entries that are not numbers, such as "x", are skipped, and spaces around entries are
    // ignored. Text with no valid entry at all, including the empty string, gives nullopt rather
    // than an empty list.
    EXPECT_EQ(parse_rt_cores(" 2, x,3 "), (sys::CpuList{2, 3}));
    EXPECT_EQ(parse_rt_cores("x, ,y"), std::nullopt);
    EXPECT_EQ(parse_rt_cores(""), std::nullopt);
}

TEST(Platform, TheRealTimeExecutorsCpus) {
    const auto host = [](sys::CpuList isolated, size_t total) {
        RuntimeCapabilities caps;
        caps.cpus.isolated = std::move(isolated);
        caps.cpus.total = total;
        return std::optional<RuntimeCapabilities>(caps);
    };
    // The rows follow the order of precedence. A configured list is used as given and marked
    // named, with or without capabilities. Failing that, the host's isolated CPUs are offered,
    // with all of them allowed. Failing that, on more than one CPU, every CPU after the first is
    // offered from the last down with most 1. A single CPU or missing capabilities gives an empty
    // list.
    const struct {
        const char* what;
        std::optional<RuntimeCapabilities> capabilities;
        std::optional<sys::CpuList> configured;
        sys::CpuList cpus;
        bool named;
        // How many CPUs may be picked from the offered list; it is only compared when that list is
        // non-empty.
        size_t most;                                    // of CPUs to choose from
        // Eight CPUs by default; the last two rows narrow it to CPUs 2 to 7, and results are then
        // positions within that list.
        sys::CpuList process{0, 1, 2, 3, 4, 5, 6, 7};  // the CPUs the process may use
    } cases[] = {
        {"configured first", host({2, 3}, 8), sys::CpuList{5}, {5}, true, 0},
        {"configured without capabilities", std::nullopt, sys::CpuList{1, 2}, {1, 2}, true, 0},
        {"the free isolated ones", host({2, 3}, 8), std::nullopt, {2, 3}, false, 2},
        {"one of those after the first, the last first", host({}, 4), std::nullopt, {3, 2, 1}, false, 1},
        {"any on a single CPU", host({}, 1), std::nullopt, {}, false, 1},
        {"any without capabilities", std::nullopt, std::nullopt, {}, false, 0},
        // Under `taskset -c 2-7`: the host's isolated CPUs 5 and 6 are positions 3 and 4.
        {"the isolated ones as positions", host({5, 6}, 6), std::nullopt, {3, 4}, false, 2, {2, 3, 4, 5, 6, 7}},
        {"isolated ones the process may not use left out", host({0, 1}, 6), std::nullopt, {5, 4, 3, 2, 1}, false, 1,
         {2, 3, 4, 5, 6, 7}},
    };
    // In the last row, isolated CPUs 0 and 1 lie outside the allowed 2 to 7, so no isolated CPU is
    // usable. The fallback then offers positions 5 down to 1, with position 0 left out as the
    // first.
    for (const auto& c : cases) {
        Platform platform;
        platform.capabilities = c.capabilities;
        const RtCpuRequest request = platform.rt_executor_cpus(c.configured, c.process);
        EXPECT_EQ(request.cpus, c.cpus) << c.what;
        EXPECT_EQ(request.named, c.named) << c.what;
        // With nothing offered, most has nothing to limit and is not compared.
        if (!c.cpus.empty()) EXPECT_EQ(request.most, c.most) << c.what;
    }
}

// A node given a timing rate is real-time and gets a note with derived limits, printed before its
// Added line. At 200 Hz the derived budget is 4.0ms and the deadline 4.8ms; at 50 Hz they are
// 16.0ms and 19.0ms.
TEST(SchedulerAdmission, LinesRatesAndDuplicates) {
    SimScheduler s;
    Console console;
    s.add("plain");
    s.add("cam", [](NodeRegistration& r) {
        r.rate_hz = 200.0;
        r.timing_rate_hz = 200.0;
        r.order = 5;
    });
    // A rate with no timing rate adds the node without the real-time note and with a plain Added
    // line.
    s.add("slow", [](NodeRegistration& r) { r.rate_hz = 20.0; });
    // A second 'cam' is admitted rather than rejected: it counts among the five nodes and is
    // reported by duplicate_name.
    s.add("cam");
    s.add("arm", [](NodeRegistration& r) {  // the note is said for every such node
        r.rate_hz = 50.0;
        r.timing_rate_hz = 50.0;
    });
    console.take();
    EXPECT_EQ(console.out,
              (std::vector<std::string>{
                  "Added node 'plain' with priority 0",
                  "  Note: 'cam' is real-time (from .rate()). Budget 4.0ms, deadline 4.8ms were derived, and sustained "
                  "misses will reduce its rate and then isolate it. Set .budget()/.deadline() to choose them, or an "
                  "execution class (.compute(), .async_io()) to opt out.",
                  "Added RT node 'cam' with priority 5 at 200.0Hz",
                  "Adjusting scheduler tick rate from 100.0 Hz to 200.0 Hz (fastest node requires it)",
                  "Added node 'slow' with priority 0 at 20.0Hz", "Added node 'cam' with priority 0",
                  "  Note: 'arm' is real-time (from .rate()). Budget 16.0ms, deadline 19.0ms were derived, and "
                  "sustained misses will reduce its rate and then isolate it. Set .budget()/.deadline() to choose "
                  "them, or an execution class (.compute(), .async_io()) to opt out.",
                  "Added RT node 'arm' with priority 0 at 50.0Hz"}));
    // The fastest rate, 200 Hz, sets the tick to 5ms. The 20 Hz and 50 Hz nodes are slower and
    // leave it unchanged.
    EXPECT_EQ(s.sched.run_state.tick_period(), 5ms);
    EXPECT_EQ(s.sched.nodes.duplicate_name(), "cam");
    EXPECT_EQ(s.sched.nodes.size(), 5u);
    // A node with a rate gets its last dispatch time set to the admission time; a node without a
    // rate has none.
    EXPECT_EQ(s.node("slow").last_dispatch_at, s.loop_time->now());
    EXPECT_FALSE(s.node("plain").last_dispatch_at);
}

TEST(SchedulerAdmission, NamesAreEscapedAndRatesChangeByName) {
    SimScheduler s;
    Console console;
    // The tab is stored escaped as \x09, as the check on nodes[0] shows.
    s.add("a\tb");
    s.add("cam", [](NodeRegistration& r) { r.rate_hz = 10.0; });
    // An unknown name changes nothing and prints no confirmation line.
    s.sched.set_node_rate("nobody", 5.0);
    s.time->advance(3ms);
    // Changing the rate also moves last_dispatch_at to the current time, here 3ms after admission.
    s.sched.set_node_rate("cam", 12.5);
    console.take();
    EXPECT_EQ(s.sched.nodes[0].node_name(), "a\\x09b");
    EXPECT_EQ(s.node("cam").rate_hz, 12.5);
    EXPECT_EQ(s.node("cam").last_dispatch_at, s.loop_time->now());
    EXPECT_EQ(console.out.back(), "Set node 'cam' rate to 12.5 Hz");
    EXPECT_FALSE(has_line(console.out, "Set node 'nobody' rate to 5.0 Hz"));
}

TEST(RunPreparation, SafetyMonitorSetUp) {
    {
        SimScheduler s;
        s.add("a");
        Console console;
        s.sched.finalize_and_init();
        console.take();
        EXPECT_TRUE(has_line(console.out,
                             "Safety monitor active (emergency stop only — no RT nodes or watchdog configured)"));
    }
    {
        SimScheduler s;
        // With a scheduler watchdog, a node becomes critical if it has a budget or a watchdog of
        // its own. The two plain nodes stay unwatched and are named in the warning.
        s.sched.settings.watchdog_timeout_ms = 500;
        s.add("a");
        s.add("b");
        s.add("rt", [](NodeRegistration& r) { r.budget = 2ms; });
        s.add("own", [](NodeRegistration& r) { r.watchdog = 20ms; });
        Console console;
        s.sched.finalize_and_init();
        console.take();
        EXPECT_TRUE(has_line(console.out, "Safety monitor configured for RT nodes"));
        const bool warned = std::any_of(console.err.begin(), console.err.end(), [](const std::string& l) {
            return l.find("watchdog is configured on the scheduler but covers RT nodes only; 2 node(s) are NOT "
                          "watched: a, b.") != std::string::npos;
        });
        EXPECT_TRUE(warned);
        EXPECT_TRUE(s.sched.monitors.safety->is_critical_node("rt"));
        EXPECT_TRUE(s.sched.monitors.safety->is_critical_node("own"));
        EXPECT_FALSE(s.sched.monitors.safety->is_critical_node("a"));
        // Only nodes with a budget are listed here; 'own' has a watchdog but no budget.
        auto timing = s.sched.monitors.safety->all_node_timing();
        ASSERT_EQ(timing.size(), 1u);
        EXPECT_EQ(timing[0].name, "rt");
        EXPECT_EQ(timing[0].budget, 2ms);
    }
    {
        // A real-time node without a watchdog of its own and no scheduler
        // watchdog: budget registered, not watched.
        SimScheduler s;
        s.add("rt", [](NodeRegistration& r) { r.budget = 2ms; });
        Console quiet;
        s.sched.finalize_and_init();
        EXPECT_FALSE(s.sched.monitors.safety->is_critical_node("rt"));
        EXPECT_EQ(s.sched.monitors.safety->all_node_timing().size(), 1u);
    }
}

// Preparing twice and then ticking initialises the node once and keeps the same safety monitor, so
// repeated preparation does no repeated work.
TEST(RunPreparation, HappensOncePerScheduler) {
    SimScheduler s;
    auto n = s.add("n");
    Console quiet;
    s.sched.finalize_and_init();
    auto monitor = s.sched.monitors.safety;
    s.sched.finalize_and_init();
    ASSERT_TRUE(s.sched.tick_once().ok());
    EXPECT_EQ(n->inits, 1);
    EXPECT_EQ(s.sched.monitors.safety, monitor);
    EXPECT_TRUE(s.sched.nodes[0].initialized);
}

// --- initialisation, re-initialisation, shutdown
struct InitCase {
    const char* label;
    std::function<TResult<>(int attempt)> init;  // attempt counts from 1
    std::vector<std::string> first_lines;        // printed by preparation for this node
    // Whether preparation on its own left the node initialised.
    bool initialized_after_prepare;
    std::vector<std::string> cycle_lines;        // printed by the first tick_once
    bool initialized_after_cycle;
    // Whether the node is stopped after the first cycle, which happens once re-initialisation
    // gives up.
    bool stopped_after_cycle;
    // Compared as NodeState::to_string text.
    std::string state_after_cycle;
};

// The timeout is handled as transient and retried in the next cycle; the configuration error is
// permanent.
TavikError transient() { return TimeoutError{"camera", 5ms, std::nullopt}; }
TavikError permanent() { return ConfigError::Other{"no calibration"}; }

// Appends the error's help text, if it has any, as an indented hint line, so the expected output
// holds whether or not help exists.
std::string with_hint(std::string line, const TavikError& e) {
    if (auto h = e.help()) line += "\n  hint: " + std::string(*h);
    return line;
}

// Breaks multi-line expected text into separate lines, the form in which the console records them.
std::vector<std::string> split(const std::string& s) { return lines_of(s + "\n"); }

class NodeInitialisation : public testing::TestWithParam<InitCase> {};

TEST_P(NodeInitialisation, Outcomes) {
    const InitCase& c = GetParam();
    SimScheduler s;
    auto script = std::make_shared<Script>();
    // Passes the script's count of init calls, so a case can fail only its first attempt.
    script->on_init = [&, sc = script.get()] { return c.init(sc->inits); };
    s.add("n", {}, script);
    auto after = s.add("after");
    Console prep;
    s.sched.finalize_and_init();
    prep.take();
    std::vector<std::string> mine;
    // Keeps only the lines that name 'n' and the hint lines, which leaves out output about
    // 'after'.
    for (auto& l : prep.out)
        if (l.find("'n'") != std::string::npos || l.rfind("  hint", 0) == 0) mine.push_back(l);
    EXPECT_EQ(mine, c.first_lines);
    EXPECT_EQ(s.node("n").initialized, c.initialized_after_prepare);
    Console cycle;
    (void)s.sched.tick_once();
    cycle.take();
    mine.clear();
    for (auto& l : cycle.out)
        if (l.find("'n'") != std::string::npos || l.rfind("  hint", 0) == 0) mine.push_back(l);
    EXPECT_EQ(mine, c.cycle_lines);
    EXPECT_EQ(s.node("n").initialized, c.initialized_after_cycle);
    EXPECT_EQ(s.node("n").stopped, c.stopped_after_cycle);
    EXPECT_EQ(s.node("n").info->state.to_string(), c.state_after_cycle);
}

// The cases cover four init outcomes. A success initialises at once. A transient failure is
// retried and succeeds in the first cycle. A permanent failure fails again on re-initialisation
// and stops the node. A thrown exception is fatal both times and leaves the node Crashed.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeInitialisation,
    testing::Values(
        InitCase{"success", [](int) -> TResult<> { return {}; }, {"Initialized node 'n'"}, true, {}, true, false, "Running"},
        InitCase{"transient_then_success",
                 [](int a) -> TResult<> {
                     // Only the first attempt fails, so the retry during the first cycle succeeds.
                     if (a == 1) return err(transient());
                     return {};
                 },
                 split(with_hint("Failed to initialize node 'n': " + transient().to_string(), transient())),
                 false,
                 {"[CONTROL] Node 'n' re-initialized"},
                 true,
                 false,
                 // re-initialisation leaves the state as the failure set it
                 "Error: Init failed (transient, will retry): " + transient().to_string()},
        InitCase{"permanent_twice_gives_up",
                 [](int) -> TResult<> { return err(permanent()); },
                 split(with_hint("Failed to initialize node 'n': " + permanent().to_string(), permanent())),
                 false,
                 split(with_hint("[CONTROL] Failed to re-initialize node 'n': " + permanent().to_string(), permanent())),
                 false,
                 true,
                 "Error: Re-initialization failed: " + permanent().to_string()},
        InitCase{"panic_is_fatal",
                 [](int) -> TResult<> { throw std::runtime_error("driver crashed"); },
                 [] {
                     // A thrown exception becomes an InitPanic error of fatal severity, which adds
                     // the FATAL line.
                     TavikError e = NodeError::InitPanic{"n"};
                     auto lines = split(with_hint("Failed to initialize node 'n': " + e.to_string(), e));
                     lines.push_back(" FATAL: Node 'n' init failed with fatal severity — stopping");
                     return lines;
                 }(),
                 false,
                 [] {
                     // The re-initialisation in the cycle throws again, this time reported as
                     // ReInitPanic.
                     TavikError e = NodeError::ReInitPanic{"n"};
                     return split(with_hint("[CONTROL] Failed to re-initialize node 'n': " + e.to_string(), e));
                 }(),
                 false,
                 true,
                 "Crashed: Fatal re-init: Node error: Node 'n' panicked during re-init"}),
    [](const auto& info) { return std::string(info.param.label); });

// A fatal init clears the running flag and ends preparation at that node, so 'later' is never
// initialised.
TEST(NodeInitialisationFatal, StopsTheRunAndLeavesLaterNodesAlone) {
    SimScheduler s;
    s.add("first");
    auto bad = s.add("bad");
    bad->on_init = []() -> TResult<> { throw std::runtime_error("boom"); };
    auto later = s.add("later");
    Console quiet;
    s.sched.finalize_and_init();
    EXPECT_FALSE(s.sched.run_state.running()->load());
    EXPECT_EQ(later->inits, 0);
    EXPECT_EQ(s.node("bad").info->state, NodeState::crashed("Fatal init: Node error: Node 'bad' panicked during init"));
}

// A name containing a space fails validation with a warning, but the node still runs. The first
// tick_once prepares it and ticks it once without printing the initialised line.
TEST(NodeInitialisation, InvalidPresenceNameStillRunsWithoutAnInitialisedLine) {
    SimScheduler s;
    auto n = s.add("a b");
    Console console;
    ASSERT_TRUE(s.sched.tick_once().ok());
    console.take();
    EXPECT_TRUE(has_line(console.out,
                         "Warning: Invalid node name 'a b': Invalid input: Invalid format for 'node_name': expected "
                         "1-255 chars, alphanumeric + underscore/hyphen/dot (a-z A-Z 0-9 _ - .), got 'a b'"));
    EXPECT_FALSE(has_line(console.out, "Initialized node 'a b'"));
    EXPECT_EQ(n->ticks, 1);
}

// An empty filter names no node, so nothing is shut down; nullopt applies no filter, so each
// initialised node is shut down in admission order. A node whose init failed is skipped. A
// returned error or a thrown exception is printed, and the remaining nodes are still shut down.
TEST(NodeShutdown, OutcomesAndFilters) {
    SimScheduler s;
    auto ok = s.add("ok");
    auto failing = s.add("failing");
    failing->on_shutdown = []() -> TResult<> { return err(TavikError(ConfigError::Other{"busy"})); };
    auto panicking = s.add("panicking");
    panicking->on_shutdown = []() -> TResult<> { throw std::runtime_error("x"); };
    auto never = s.add("never");
    never->on_init = []() -> TResult<> { return err(TavikError(ConfigError::Other{"no"})); };
    {
        Console quiet;
        s.sched.finalize_and_init();
        s.sched.shutdown_filtered_nodes(std::vector<std::string>{});  // names no node
    }
    EXPECT_EQ(ok->shutdowns, 0);
    Console console;
    s.sched.shutdown_filtered_nodes(std::nullopt);
    console.take();
    EXPECT_EQ(console.out, (std::vector<std::string>{
                               "Shutdown node 'ok' successfully",
                               "Error shutting down node 'failing': Configuration error: busy",
                               "Error shutting down node 'panicking': Node error: Node 'panicking' panicked during shutdown"}));
    EXPECT_EQ(never->shutdowns, 0);
    // A failed shutdown still leaves the node Stopped.
    EXPECT_EQ(s.node("failing").info->state, NodeState(NodeState::Kind::Stopped));
    // The next run initialises it again before it ticks.
    EXPECT_FALSE(s.node("ok").initialized);
    // Records that the node was shut down at the end of this run.
    EXPECT_TRUE(s.node("ok").shut_down_at_run_end);
}

}  // namespace
}  // namespace tavik
