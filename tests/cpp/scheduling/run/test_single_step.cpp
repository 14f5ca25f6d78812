// Single-step ticking and deterministic mode: tick_once drives one cycle on
// the caller's thread; in deterministic mode a simulated clock moves one
// period per complete pass (with a dependency graph or without one), rates
// hold on it, and two runs of one program tick the same way.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "core/tick_context.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"

namespace tavik {
namespace {

using namespace test;

// One program: three nodes, two linked by a topic, each recording what it
// saw of its tick context.
struct Program {
    std::vector<std::string> trace;
    SimScheduler s;

    explicit Program(const std::string& prefix) {
        s.sched.settings.deterministic = true;
        s.sched.run_state.set_clock(std::make_shared<SimClock>());
        s.sched.settings.verbose = false;
        for (const char* n : {"planner", "sensor", "logger"}) {
            const std::string name = prefix + "_" + n;
            auto script = s.add(name, [n](NodeRegistration& r) { r.order = std::string(n) == "logger" ? 9 : 0; });
            script->on_tick = [this, n] {
                const TickContext* ctx = tick_context();
                trace.push_back(std::string(n) + "@" + std::to_string(ctx->tick_start_ns) + "#" +
                                std::to_string(ctx->tick));
            };
        }
        // planner reads what sensor publishes.
        global_topic_node_registry().register_with_type(prefix + "_scan", prefix + "_sensor", kDirectionPublisher, "T");
        global_topic_node_registry().register_with_type(prefix + "_scan", prefix + "_planner", kDirectionSubscriber, "T");
    }
};

TEST(SingleStep, DeterministicTicksAdvanceTheSimulatedClockAndRepeat) {
    std::vector<std::vector<std::string>> traces;
    for (int run = 0; run < 2; ++run) {
        Program p(unique_name("det"));
        Console quiet;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.s.sched.tick_once().ok());
        EXPECT_EQ(p.s.sched.run_state.clock()->elapsed(), 1s);  // 100 periods of 10 ms
        EXPECT_EQ(p.s.sched.run_state.tick_count(), 100u);
        traces.push_back(p.trace);
    }
    ASSERT_EQ(traces[0].size(), 300u);
    EXPECT_EQ(traces[0], traces[1]);
    // Publisher before subscriber, each at the clock of its cycle.
    EXPECT_EQ(std::vector<std::string>(traces[0].begin(), traces[0].begin() + 3),
              (std::vector<std::string>{"sensor@0#0", "logger@0#0", "planner@0#0"}));
    EXPECT_EQ(traces[0].back(), "planner@990000000#99");
}

TEST(SingleStep, ATickCutShortCountsAsNothingAndLeftNodesAreShutDownOnce) {
    SimScheduler s;
    s.sched.settings.verbose = false;
    auto script = s.add(unique_name("cut"), [](NodeRegistration& r) { r.failure_policy = FailurePolicy::fatal(); });
    Console quiet;
    ASSERT_TRUE(s.sched.tick_once().ok());
    script->cut_short = true;  // as a Python tick that raised SystemExit
    ASSERT_TRUE(s.sched.tick_once().ok());
    const RegisteredNode& n = s.sched.nodes[0];
    EXPECT_EQ(n.info->metrics.successful_ticks, 1u);
    EXPECT_EQ(n.info->metrics.failed_ticks, 0u);
    EXPECT_EQ(n.info->metrics.total_ticks, 1u);
    EXPECT_FALSE(n.info->tick_started_at.has_value());
    EXPECT_EQ(script->ticks, 2);
    // tick_once leaves its nodes initialised; their end shuts them down once.
    EXPECT_EQ(script->shutdowns, 0);
    s.sched.shut_down_left_nodes();
    s.sched.shut_down_left_nodes();
    EXPECT_EQ(script->shutdowns, 1);
    EXPECT_FALSE(s.sched.nodes[0].initialized);
}

// A fork() child's end leaves the nodes its parent initialised to the
// parent: neither their shutdown nor their presence files are its.
TEST(SingleStep, LeftNodesAreShutDownOnlyByTheProcessThatInitialisedThem) {
    SimScheduler s;
    s.sched.settings.verbose = false;
    const std::string name = unique_name("left");
    auto script = s.add(name);
    Console quiet;
    ASSERT_TRUE(s.sched.tick_once().ok());
    const std::filesystem::path presence = *NodePresence::presence_path(name);
    ASSERT_TRUE(std::filesystem::exists(presence));
    EXPECT_EQ(run_in_child([&] {
                  s.sched.shut_down_left_nodes();
                  return script->shutdowns == 0 && s.sched.nodes[0].initialized ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(std::filesystem::exists(presence));
    s.sched.shut_down_left_nodes();
    EXPECT_EQ(script->shutdowns, 1);
    EXPECT_FALSE(std::filesystem::exists(presence));
}

// A node's init or tick forks: in the child the call returns at once,
// without initialising or ticking the next node, and in the parent it goes
// on as if nothing happened.
class ACallThatForks : public ::testing::TestWithParam<bool> {};

TEST_P(ACallThatForks, ReturnsInTheChildAtOnce) {
    const bool in_init = GetParam();
    SimScheduler s;
    s.sched.settings.verbose = false;
    auto first = s.add(unique_name("first"), [](NodeRegistration& r) { r.order = 0; });
    auto second = s.add(unique_name("second"), [](NodeRegistration& r) { r.order = 1; });
    const pid_t parent = ::getpid();
    pid_t child = -1;
    const auto fork_once = [&] {
        if (child < 0) child = ::fork();
    };
    if (in_init) {
        first->on_init = [&] {
            fork_once();
            return TResult<>{};
        };
    } else {
        first->on_tick = fork_once;
    }
    Console quiet;
    const bool ok = s.sched.tick_once().ok();
    if (::getpid() != parent) ::_exit(ok && second->inits == (in_init ? 0 : 1) && second->ticks == 0 ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(ok);
    EXPECT_EQ(second->inits, 1);
    EXPECT_EQ(second->ticks, 1);
}

INSTANTIATE_TEST_SUITE_P(SingleStep, ACallThatForks, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InInit" : "InTick"; });

TEST(SingleStep, AFatalFailureFailsTheCallAndKeepsTheClock) {
    SimScheduler s;
    s.sched.settings.deterministic = true;
    s.sched.run_state.set_clock(std::make_shared<SimClock>());
    auto bad = s.add("fatal_node", [](NodeRegistration& r) { r.failure_policy = FailurePolicy::fatal(); });
    bad->on_tick = [] { throw std::runtime_error("gone"); };
    Console quiet;
    auto r = s.sched.tick_once();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("Fatal node failure during tick_once"), std::string::npos);
    EXPECT_EQ(s.sched.run_state.clock()->elapsed(), 0ns);
    EXPECT_EQ(bad->safe_states, 1);
}

TEST(SingleStep, EveryClassTicksOnTheCallersThread) {
    SimScheduler s;
    std::vector<std::thread::id> threads;
    for (const char* n : {"compute_node", "rt_node", "event_node"}) {
        auto script = s.add(n, [n](NodeRegistration& r) {
            if (std::string(n) == "compute_node") r.compute();
            if (std::string(n) == "rt_node") r.execution_class = ExecutionClass::rt();
            if (std::string(n) == "event_node") r.on("some_topic");
        });
        script->on_tick = [&] { threads.push_back(std::this_thread::get_id()); };
    }
    Console quiet;
    ASSERT_TRUE(s.sched.tick_once().ok());
    ASSERT_EQ(threads.size(), 3u);
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(SingleStep, DeterministicRunLoopKeepsRatesAndAdvancesPerPass) {
    SimScheduler s;
    s.sched.settings.deterministic = true;
    s.sched.run_state.set_clock(std::make_shared<SimClock>());
    auto slow = s.add("slow", [](NodeRegistration& r) { r.rate_hz = 50.0; r.compute(); });
    auto other = s.add("other");
    Console console;
    ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 100ms).ok());
    console.take();
    // The limit is measured on the simulated clock: ten passes of 10 ms.
    EXPECT_EQ(s.sched.run_state.clock()->elapsed(), 100ms);
    EXPECT_EQ(slow->ticks, 4);  // at 20, 40, 60 and 80 ms of simulated time
    EXPECT_EQ(other->ticks, 10);
    EXPECT_NE(std::find(console.out.begin(), console.out.end(),
                        "Deterministic mode: all nodes execute sequentially on main thread"),
              console.out.end());
    EXPECT_TRUE(std::none_of(console.out.begin(), console.out.end(),
                             [](const std::string& l) { return l.rfind("Starting ", 0) == 0; }));
    EXPECT_FALSE(s.sched.monitors.run_files);
}

// A closed loop of topics leaves the run without a dependency graph: the
// nodes then tick one after another in execution order, and each whole pass
// still moves the simulated clock one period. The nodes register their
// topics in their first tick, as they do on first use, so the first cycle
// runs on the graph of order tiers and the rest without one.
struct LoopCase {
    const char* label;
    std::vector<std::string> nodes;
    std::vector<std::array<std::string, 3>> edges;  // topic, publisher, subscriber
};

bool has_line_with(const std::vector<std::string>& lines, const std::string& part) {
    auto holds = [&](const std::string& l) { return l.find(part) != std::string::npos; };
    return std::any_of(lines.begin(), lines.end(), holds);
}

class DeterministicLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(DeterministicLoop, ARunEndsAtItsSimulatedLimitAndRepeats) {
    const LoopCase& c = GetParam();
    std::vector<std::vector<std::string>> traces;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string prefix = unique_name("loop") + "_";
        std::vector<std::string> trace;
        SimScheduler s;
        s.sched.settings.deterministic = true;
        s.sched.run_state.set_clock(std::make_shared<SimClock>());
        for (const std::string& n : c.nodes) {
            auto script = s.add(prefix + n);
            script->on_tick = [&, n, sc = script.get()] {
                auto& registry = global_topic_node_registry();
                for (const auto& [topic, from, to] : sc->ticks == 1 ? c.edges : decltype(c.edges){}) {
                    if (from == n) registry.register_with_type(prefix + topic, prefix + n, kDirectionPublisher, "T");
                    if (to == n) registry.register_with_type(prefix + topic, prefix + n, kDirectionSubscriber, "T");
                }
                trace.push_back(n + "@" + std::to_string(tick_context()->tick_start_ns));
                if (sc->ticks == 300) s.sched.run_state.stop();  // bounds a run whose clock stands still
            };
        }
        Console console;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 1s).ok());
        console.take();
        EXPECT_TRUE(has_line_with(console.out, "Falling back to sequential"));
        EXPECT_TRUE(has_line_with(console.out, "Scheduler reached time limit of 1s"));
        EXPECT_EQ(s.sched.run_state.clock()->elapsed(), 1s);
        ASSERT_EQ(trace.size(), 100 * c.nodes.size());
        EXPECT_EQ(trace.back(), c.nodes.back() + "@990000000");
        traces.push_back(std::move(trace));
    }
    EXPECT_EQ(traces[0], traces[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, DeterministicLoop,
    testing::Values(LoopCase{"controller_and_plant",
                             {"controller", "plant"},
                             {{"cmd_vel", "controller", "plant"}, {"odom", "plant", "controller"}}},
                    LoopCase{"four_node_stack",
                             {"sensor", "estimator", "controller", "plant"},
                             {{"imu", "sensor", "estimator"},
                              {"state", "estimator", "controller"},
                              {"cmd_vel", "controller", "plant"},
                              {"odom", "plant", "estimator"}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavik
