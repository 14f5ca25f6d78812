// What a fork() child keeps of its parent's scheduler (the safety monitor and
// its hooks, the black box, the profiler, the control map, the late returns,
// telemetry) and the process-wide diagnostic ring: whatever the parent's
// threads were doing with them at the fork, the child uses them at once, and
// drains its diagnostic lines with a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scheduling/executors/late_returns.hpp"
#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "scheduling/safety/safety_hooks.hpp"
#include "scheduling/safety/safety_monitor.hpp"
#include "scheduling/telemetry/blackbox.hpp"
#include "scheduling/telemetry/runtime_profiler.hpp"
#include "scheduling/telemetry/telemetry.hpp"
#include "support/test_env.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// What the parent's threads do (each with its number), and what a child
// does next with the same objects: 0 when all is well.
struct Use {
    std::function<void(int)> busy;
    std::function<int()> child;
};

struct ForkCase {
    const char* name;
    int forks;
    std::function<Use()> make;
};

Use safety_monitor() {
    auto m = std::make_shared<SafetyMonitor>(1'000'000);
    return {[m](int i) {
                const std::string name = "node" + std::to_string(i);
                m->add_critical_node(name, 10s);
                m->set_tick_budget(name, 1ms);
                m->watchdog_feeder().feed(name);
                (void)m->check_tick_budget(name, 2ms);
                m->record_deadline_miss(name);
                (void)m->evaluate_degradation(name, m->consecutive_misses(name), 100.0);
                (void)m->record_successful_tick(name);
                SafetyMonitor::WatchdogReport out;
                m->check_watchdogs_graduated(out);
                (void)m->state();
                (void)m->get_stats();
            },
            [m] {
                m->add_critical_node("child", 10s);
                m->set_tick_budget("child", 1ms);
                m->watchdog_feeder().feed("child");
                m->record_deadline_miss("child");
                (void)m->evaluate_degradation("child", m->consecutive_misses("child"), 100.0);
                SafetyMonitor::WatchdogReport out;
                m->check_watchdogs_graduated(out);
                // The parent's threads may have latched the emergency stop
                // (their nodes are critical and miss their budgets).
                (void)m->state();
                return m->consecutive_misses("child") == 1 ? 0 : 1;
            }};
}

// The parent's threads call the hooks (whose calls print) and install them
// anew; the child's run installs its own and calls them.
Use safety_hooks() {
    auto parent = std::make_shared<SafetyMonitor>(1'000'000);
    parent->install_safe_state_hook();
    parent->install_emergency_stop_hook();
    return {[parent](int i) {
                if (i == 0) {
                    parent->install_safe_state_hook();
                    parent->install_emergency_stop_hook();
                } else {
                    (void)request_safe_state("parent");
                }
            },
            [] {
                auto own = std::make_shared<SafetyMonitor>(1'000'000);
                own->install_safe_state_hook();
                own->install_emergency_stop_hook();
                return request_safe_state("child") && own->get_stats().state == SafetyState::SafeState ? 0 : 1;
            }};
}

Use black_box() {
    auto box = std::make_shared<SharedBlackBox>(BlackBox(1));
    return {[box](int i) { box->record(bbe::Custom{"busy", std::to_string(i)}); },
            [box] {
                box->record(bbe::Custom{"child", "one"});
                return box->with([](BlackBox& b) { return b.records().empty() ? 1 : 0; });
            }};
}

Use profiler() {
    auto p = std::make_shared<RuntimeProfiler>();
    return {[p](int i) {
                p->record("node" + std::to_string(i), 1ms);
                (void)p->try_record_node_failure("node" + std::to_string(i));
                (void)p->snapshot();
            },
            [p] {
                p->record("child", 1ms);
                return p->snapshot().count("child") == 1 ? 0 : 1;
            }};
}

Use control_map() {
    auto map = std::make_shared<NodeControlMap>();
    return {[map](int i) {
                const std::string name = "node" + std::to_string(i);
                map->register_node(name);
                map->set_paused(name, !map->is_paused(name));
                map->request_safe_state(name);
                (void)map->take_safe_state_request(name);
            },
            [map] {
                map->register_node("child");
                map->request_safe_state("child");
                return map->take_safe_state_request("child") ? 0 : 1;
            }};
}

Use late_returns() {
    auto returns = std::make_shared<LateReturns>();
    return {[returns](int) { (void)returns->take(); },
            [returns] { return returns->take().empty() && !returns->any() ? 0 : 1; }};
}

// The child's drain gives its own lines only: the parent's are the parent's
// to print.
Use diagnostic_ring() {
    return {[](int i) {
                rt_diag("line of the parent's thread {}", i);
                if (i == 0) rt_diag_drain([](std::string_view) {});
            },
            [] {
                rt_diag("line of the child");
                std::vector<std::string> lines;
                rt_diag_drain([&](std::string_view line) { lines.emplace_back(line); });
                return lines == std::vector<std::string>{"line of the child"} ? 0 : 1;
            }};
}

// The export thread waits for snapshots while the child drops the manager it
// inherited: the thread is the parent's, so the child neither waits for it
// nor joins it.
Use http_telemetry() {
    auto manager = std::make_shared<std::unique_ptr<TelemetryManager>>(
        std::make_unique<TelemetryManager>(TelemetryEndpoint{TelemetryEndpoint::Http{"http://127.0.0.1:9/"}}, 0));
    return {[](int) { std::this_thread::sleep_for(1ms); },
            [manager] {
                manager->reset();
                return 0;
            }};
}

class ForkedRunParts : public ::testing::TestWithParam<ForkCase> {};

// Hundreds of forks beside busy threads: every child answers within the
// watchdog's 3 s (a child that waits for a thread of its parent does not).
TEST_P(ForkedRunParts, AChildUsesThemWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const ForkCase& c = GetParam();
    const Use use = c.make();
    testing::internal::CaptureStderr();  // the hooks' calls print
    const test::ForkTally tally = test::fork_beside_busy_threads(4, use.busy, c.forks, use.child, 3s);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(tally.forks, c.forks);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, ForkedRunParts,
                         ::testing::Values(ForkCase{"safety_monitor", 500, safety_monitor},
                                           ForkCase{"safety_hooks", 500, safety_hooks},
                                           ForkCase{"black_box", 500, black_box},
                                           ForkCase{"profiler", 500, profiler},
                                           ForkCase{"control_map", 500, control_map},
                                           ForkCase{"late_returns", 500, late_returns},
                                           ForkCase{"diagnostic_ring", 500, diagnostic_ring},
                                           ForkCase{"http_telemetry", 5, http_telemetry}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child whose parent drains its diagnostic lines with a thread starts a
// drain thread of its own, which prints the child's lines.
TEST(ForkedDiagnostics, AChildDrainsItsLinesWithAThreadOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const int status = test::run_in_child(
        [] {
            start_rt_diag_drain();  // the parent's drain thread
            return test::run_in_child(
                [] {
                    start_rt_diag_drain();
                    rt_diag("line of the child");
                    const uint64_t written = rt_diag_ring().head();
                    for (int i = 0; i < 500; ++i) {
                        if (rt_diag_ring().drained() >= written) return 0;
                        std::this_thread::sleep_for(10ms);
                    }
                    return 1;
                },
                10s);
        },
        20s);
    EXPECT_EQ(status, 0);
}

// Holds the process's next fork() in its prepare step, where the forking
// thread holds the fork list, until another thread has been told to make the
// process's first diagnostic drain and has had a moment to get there.
struct HeldFork final : sys::ForkHook {
    HeldFork() { join_forks(); }
    void before_fork() noexcept override {
        preparing.store(true);
        for (int i = 0; i < 10'000 && !draining.load(); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
    }
    std::atomic<bool> preparing{false};
    std::atomic<bool> draining{false};
};

// A child forked after its parent appended a line and before the process
// drained for the first time drains its own line alone, at once: forked
// while no thread drains, and forked while another thread makes the
// process's first drain. Run in a process of its own by the test below: a
// process drains for the first time once.
TEST(ForkedDiagnosticsProcess, ForksBeforeAndDuringTheFirstDrain) {
    if (std::getenv("TAVIK_TEST_FIRST_DRAIN") == nullptr) GTEST_SKIP() << "helper of another test";
    const auto own_line_alone = [] {
        rt_diag("line of the child");
        std::vector<std::string> lines;
        rt_diag_drain([&](std::string_view line) { lines.emplace_back(line); });
        return lines == std::vector<std::string>{"line of the child"} ? 0 : 1;
    };
    rt_diag("line of the parent");
    EXPECT_EQ(test::run_in_child(own_line_alone, 10s), 0);

    HeldFork hold;
    std::thread drainer([&] {
        for (int i = 0; i < 10'000 && !hold.preparing.load(); ++i) std::this_thread::sleep_for(1ms);
        hold.draining.store(true);
        rt_diag_drain([](std::string_view) {});
    });
    const int status = test::run_in_child(own_line_alone, 10s);
    drainer.join();
    EXPECT_EQ(status, 0);  // -1: the child hung
}

TEST(ForkedDiagnostics, AChildForkedBeforeTheFirstDrainDrainsItsOwnLinesAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const test::TempDir dir("first_drain");
    const std::string err = (dir.path() / "stderr").string();
    const pid_t pid = test::spawn_self("ForkedDiagnosticsProcess.ForksBeforeAndDuringTheFirstDrain",
                                       {"TAVIK_TEST_FIRST_DRAIN=1"}, err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_ok(pid)) << test::read_file(err);
}

}  // namespace
}  // namespace tavik
