// The safety monitor used from several threads at once, as the scheduler,
// the executors and Python use it. Also built under ThreadSanitizer
// (make test-tsan), where any data race fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scheduling/safety/safety_hooks.hpp"
#include "scheduling/safety/safety_monitor.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(SafetyThreads, ConcurrentUseIsConsistent) {
    auto m = std::make_shared<SafetyMonitor>(1'000'000);
    m->install_safe_state_hook();
    m->install_emergency_stop_hook();
    constexpr int kWorkers = 4;
    constexpr int kTicks = 2000;
    for (int w = 0; w < kWorkers; ++w) {
        const std::string name = "node" + std::to_string(w);
        m->add_critical_node(name, 10s);
        m->set_tick_budget(name, 1ms);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Executor threads: feed, check budgets, record misses and successes.
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([m, w] {
            const std::string name = "node" + std::to_string(w);
            WatchdogFeeder feeder = m->watchdog_feeder();
            EstopTrigger estop = m->estop_trigger();
            for (int i = 0; i < kTicks; ++i) {
                feeder.feed(name);
                (void)m->check_tick_budget(name, (i % 3 == 0) ? 2ms : 500us);
                if (i % 5 == 0) {
                    m->record_deadline_miss(name);
                    (void)m->evaluate_degradation(name, m->consecutive_misses(name), 100.0);
                } else {
                    m->record_deadline_met(name);
                    (void)m->record_successful_tick(name);
                }
                if (i == kTicks / 2 && w == 0) estop.trigger("worker zero");
            }
        });
    }
    // The scheduler thread: graded watchdog checks, safe-state requests,
    // statistics; a Python thread: budgets, critical nodes, statistics.
    threads.emplace_back([m, &done] {
        SafetyMonitor::WatchdogReport out;
        while (!done.load()) {
            m->check_watchdogs_graduated(out);
            (void)m->take_safe_state_request();
            (void)m->get_stats();
            m->scale_watchdog("node1", 2.0);
        }
    });
    threads.emplace_back([m, &done] {
        int i = 0;
        while (!done.load()) {
            m->set_tick_budget("py" + std::to_string(i % 8), 2ms);
            m->add_critical_node("py" + std::to_string(i % 8), 10s);
            (void)m->all_node_timing();
            (void)m->is_critical_node("node2");
            request_safe_state("from python");
            ++i;
        }
    });
    testing::internal::CaptureStderr();
    for (int w = 0; w < kWorkers; ++w) threads[w].join();
    done = true;
    for (size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();
    (void)testing::internal::GetCapturedStderr();

    SafetyStats s = m->get_stats();
    EXPECT_EQ(s.state, SafetyState::EmergencyStop);
    EXPECT_EQ(s.deadline_misses, uint64_t{kWorkers} * (kTicks / 5));
    EXPECT_EQ(s.budget_overruns, uint64_t{kWorkers} * ((kTicks + 2) / 3));
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(m->consecutive_misses("node" + std::to_string(w)), 0u);
}

}  // namespace
}  // namespace tavik
