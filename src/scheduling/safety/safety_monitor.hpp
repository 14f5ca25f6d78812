// SafetyMonitor: the safety bookkeeping of one scheduler run. It decides; the
// scheduler and the executors act on its answers.
//
//   - state and emergency stop (emergency_stop.hpp), reached from other
//     threads through EstopTrigger and the process-wide hooks;
//   - watchdogs fed by successful ticks (watchdog.hpp), graded Warning /
//     Expired / Critical, a critical node at Critical latching the emergency
//     stop; fed from other threads through WatchdogFeeder. The critical
//     nodes are those the scheduler watches (its real-time nodes and those
//     with a watchdog of their own) and those the user adds;
//   - tick budgets with a ring of recent tick times (budget_enforcer.hpp);
//   - deadline misses: consecutive misses of one node up to
//     max_deadline_misses latch the emergency stop, and drive the node's
//     degradation ladder (degradation_ladder.hpp). A tick that meets its
//     deadline resets the node's consecutive count.
//
// Shared by reference count between the scheduler, every executor and the
// Python layer; safe to use from any thread. Each table has its own lock,
// held briefly and never while node code runs; when two are held the order is
// enforcer, then watchdogs. The emergency stop is triggered only after table
// locks are released. No operation fails; names without entries are ignored
// or get their state created, as each operation says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mono_time.hpp"
#include "scheduling/safety/budget_enforcer.hpp"
#include "scheduling/safety/degradation_ladder.hpp"
#include "scheduling/safety/emergency_stop.hpp"
#include "scheduling/safety/watchdog.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

struct SafetyStats {
    SafetyState state = SafetyState::Normal;
    uint64_t budget_overruns = 0;
    uint64_t deadline_misses = 0;
    uint64_t watchdog_expirations = 0;  // watchdogs expired right now
    uint64_t degrade_activations = 0;
};

class SafetyMonitor {
public:
    using Nanos = std::chrono::nanoseconds;
    using WatchdogReport = std::vector<std::pair<std::string, WatchdogSeverity>>;

    explicit SafetyMonitor(uint64_t max_deadline_misses);
    SafetyMonitor(const SafetyMonitor&) = delete;
    SafetyMonitor& operator=(const SafetyMonitor&) = delete;

    // --- set-up
    void set_tick_budget(std::string_view name, Nanos budget);
    // Appends to the critical list (a name may appear twice) and creates or
    // resets the node's watchdog with `timeout`: at Critical it latches the
    // emergency stop.
    void add_critical_node(std::string_view name, Nanos timeout, uint64_t now_ns = mono_now_ns());
    bool is_critical_node(std::string_view name) const;
    void install_safe_state_hook() const;
    void install_emergency_stop_hook() const;

    // --- watchdogs
    void feed_watchdog(std::string_view name, uint64_t now_ns = mono_now_ns()) { watchdogs_->feed(name, now_ns); }
    void feed_all_watchdogs(uint64_t now_ns = mono_now_ns()) { watchdogs_->feed_all(now_ns); }
    // WatchdogTable::grade_only: a node kept out of a run is not graded.
    void grade_only_watchdogs(const std::optional<std::vector<std::string>>& names, uint64_t now_ns = mono_now_ns()) {
        watchdogs_->grade_only(names, now_ns);
    }
    // A node out of the runs for now (held by a thread an ended run left
    // behind): its watchdog is neither graded nor fed until it is registered
    // again, and counts among the expired ones while it is (a hang its
    // watchdog caught before the run ended without it).
    void set_watchdog_away(std::string_view name) { watchdogs_->set_away(name); }
    // WatchdogTable::feed_after_tick.
    std::optional<Nanos> feed_after_tick(std::string_view name, Nanos d, uint64_t now_ns = mono_now_ns()) {
        return watchdogs_->feed_after_tick(name, d, now_ns);
    }
    void scale_watchdog(std::string_view name, double factor, uint64_t now_ns = mono_now_ns()) {
        watchdogs_->scale(name, factor, now_ns);
    }
    // Fills `out` with the watchdogs past their time-out; the first Critical
    // one of a critical node latches the emergency stop.
    void check_watchdogs_graduated(WatchdogReport& out, uint64_t now_ns = mono_now_ns());
    WatchdogFeeder watchdog_feeder() const { return WatchdogFeeder(watchdogs_); }
    std::optional<Nanos> shortest_watchdog_timeout() const { return watchdogs_->shortest_timeout(); }

    // --- budgets and deadlines
    std::optional<TickBudgetViolation> check_tick_budget(std::string_view name, Nanos tick);
    void record_deadline_miss(std::string_view name);
    // A tick of the node met its deadline: its consecutive misses restart at 0.
    void record_deadline_met(std::string_view name);
    uint64_t consecutive_misses(std::string_view name) const;

    // --- degradation ladder
    DegradationAction evaluate_degradation(std::string_view name, uint64_t consecutive, std::optional<double> rate_hz);
    DegradationAction record_successful_tick(std::string_view name);
    // Counted by whoever isolates or kills a node or enters a SafeMode policy.
    void add_degrade_activation() noexcept { degrade_activations_.fetch_add(1, std::memory_order_relaxed); }

    // --- state and emergency stop
    SafetyState state() const { return core_->state(); }
    bool emergency_stop_latched() const noexcept { return core_->emergency_stop_latched(); }
    void trigger_emergency_stop(std::string_view reason) { core_->trigger_emergency_stop(reason); }
    EstopTrigger estop_trigger() const { return EstopTrigger(core_); }
    bool take_safe_state_request() noexcept { return core_->take_safe_state_request(); }
    bool claim_estop_safing() noexcept { return core_->claim_estop_safing(); }
    std::optional<std::string> emergency_stop_reason() const { return core_->emergency_stop_reason(); }

    // --- reports
    SafetyStats get_stats() const;
    // One report per node with timing state, in table order.
    std::vector<NodeTimingReport> all_node_timing() const;
    // The counts alone, by node name (cheap: no ring statistics).
    std::map<std::string, NodeTimingCounts, std::less<>> node_timing_counts() const;
    uint64_t max_deadline_misses() const noexcept { return max_deadline_misses_; }
    const DegradationThresholds& thresholds() const noexcept { return thresholds_; }

private:
    std::shared_ptr<SafetyCore> core_ = std::make_shared<SafetyCore>();
    std::shared_ptr<WatchdogTable> watchdogs_ = std::make_shared<WatchdogTable>();

    mutable sys::ForkSafeMutex enforcer_mutex_;
    BudgetEnforcer enforcer_;

    mutable sys::ForkSafeSharedMutex critical_mutex_;
    std::vector<std::string> critical_;

    sys::ForkSafeMutex degradation_mutex_;
    std::map<std::string, NodeDegradationState, std::less<>> degradation_;

    std::atomic<uint64_t> deadline_misses_{0};
    std::atomic<uint64_t> degrade_activations_{0};
    const uint64_t max_deadline_misses_;
    const DegradationThresholds thresholds_{};
};

}  // namespace tavik
