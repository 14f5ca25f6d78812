/*
 * Implements SafetyMonitor over its tables. Each method takes only the lock of the table it reads
 * or changes, copies out what it needs, and reaches the SafetyCore to latch the stop after
 * releasing that lock. Deadline misses feed the enforcer's per-node counters and can latch the
 * stop. A watchdog check grades the table and latches the stop for a critical node at Critical.
 * Degradation state is created lazily by evaluate_degradation. get_stats gathers its figures from
 * the core, the enforcer, the watchdog table and two atomics.
 */
#include "scheduling/safety/safety_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scheduling/safety/safety_hooks.hpp"

namespace tavik {

SafetyMonitor::SafetyMonitor(uint64_t max_deadline_misses) : max_deadline_misses_(max_deadline_misses) {}

void SafetyMonitor::set_tick_budget(std::string_view name, Nanos budget) {
    std::lock_guard lock(enforcer_mutex_);
    enforcer_.state(name).budget = budget;
}

void SafetyMonitor::add_critical_node(std::string_view name, Nanos timeout, uint64_t now_ns) {
    {
        std::unique_lock lock(critical_mutex_);
        // The list lock is released before the watchdog table is touched, so the two locks are
        // never held together here.
        critical_.emplace_back(name);
    }
    // `now_ns` becomes the watchdog's first feed, so its time-out counts from registration.
    watchdogs_->add(name, timeout, now_ns);
}

bool SafetyMonitor::is_critical_node(std::string_view name) const {
    std::shared_lock lock(critical_mutex_);
    return std::find(critical_.begin(), critical_.end(), name) != critical_.end();
}

void SafetyMonitor::install_safe_state_hook() const { tavik::install_safe_state_hook(core_); }

void SafetyMonitor::install_emergency_stop_hook() const { tavik::install_emergency_stop_hook(core_); }

void SafetyMonitor::check_watchdogs_graduated(WatchdogReport& out, uint64_t now_ns) {
    watchdogs_->check(out, now_ns);
    // WatchdogTable::check clears `out` first, so this scan sees only this check's results.
    const bool any_critical = std::any_of(out.begin(), out.end(),
                                          [](const auto& e) { return e.second == WatchdogSeverity::Critical; });
    // A latched stop is not triggered again (its line printed again) by
    // every later check.
    if (!any_critical || emergency_stop_latched()) return;
    // The list is copied so the shared lock is released before the trigger, which prints and takes
    // the core's mutex.
    std::vector<std::string> critical;
    {
        std::shared_lock lock(critical_mutex_);
        critical = critical_;
    }
    // Only the first critical node at Critical in report order latches the stop. A non-critical
    // node at Critical is only reported in `out`.
    for (const auto& [name, severity] : out) {
        if (severity != WatchdogSeverity::Critical) continue;
        if (std::find(critical.begin(), critical.end(), name) == critical.end()) continue;
        trigger_emergency_stop(fmt::format("Critical node {} watchdog at 3x timeout", name));
        return;
    }
}

std::optional<TickBudgetViolation> SafetyMonitor::check_tick_budget(std::string_view name, Nanos tick) {
    std::lock_guard lock(enforcer_mutex_);
    return enforcer_.check(name, tick);
}

void SafetyMonitor::record_deadline_miss(std::string_view name) {
    // This run-wide total counts every miss, apart from the per-node counters below.
    deadline_misses_.fetch_add(1, std::memory_order_relaxed);
    uint64_t consecutive = 0;
    {
        std::lock_guard lock(enforcer_mutex_);
        NodeTimingState& s = enforcer_.state(name);
        s.deadline_misses += 1;
        s.consecutive_deadline_misses += 1;
        consecutive = s.consecutive_deadline_misses;
    }
    // With a limit of 5, the fifth miss in a row triggers, and so does each further miss until a
    // met deadline, each time printing another line. A limit of 0 triggers on every miss.
    if (consecutive >= max_deadline_misses_) {
        trigger_emergency_stop(fmt::format("node '{}' missed its deadline {} times consecutively (limit {})", name,
                                           consecutive, max_deadline_misses_));
    }
}

void SafetyMonitor::record_deadline_met(std::string_view name) {
    std::lock_guard lock(enforcer_mutex_);
    // Unlike a miss, a met deadline creates no state for a node the enforcer does not know.
    auto it = enforcer_.nodes.find(name);
    if (it != enforcer_.nodes.end()) it->second.consecutive_deadline_misses = 0;
}

uint64_t SafetyMonitor::consecutive_misses(std::string_view name) const {
    std::lock_guard lock(enforcer_mutex_);
    auto it = enforcer_.nodes.find(name);
    return it == enforcer_.nodes.end() ? 0 : it->second.consecutive_deadline_misses;
}

DegradationAction SafetyMonitor::evaluate_degradation(std::string_view name, uint64_t consecutive,
                                                      std::optional<double> rate_hz) {
    std::lock_guard lock(degradation_mutex_);
    auto it = degradation_.find(name);
    // The first evaluation creates the node's ladder state with defaults. record_successful_tick
    // never creates it, so a node that was never evaluated gets no action from it.
    if (it == degradation_.end()) it = degradation_.emplace(std::string(name), NodeDegradationState{}).first;
    return it->second.evaluate(name, consecutive, rate_hz, thresholds_);
}

DegradationAction SafetyMonitor::record_successful_tick(std::string_view name) {
    std::lock_guard lock(degradation_mutex_);
    auto it = degradation_.find(name);
    if (it == degradation_.end()) return DegradationAction::none();
    return it->second.record_success(name, thresholds_);
}

SafetyStats SafetyMonitor::get_stats() const {
    SafetyStats s;
    s.state = core_->state();
    {
        // The enforcer lock is held around the watchdog count too, which matches the fixed order:
        // enforcer first, then watchdogs.
        std::lock_guard lock(enforcer_mutex_);
        s.budget_overruns = enforcer_.total_overruns;
        // This counts watchdogs flagged expired right now, including away ones. It is not a
        // running total.
        s.watchdog_expirations = watchdogs_->expired_count();
    }
    s.deadline_misses = deadline_misses_.load(std::memory_order_relaxed);
    s.degrade_activations = degrade_activations_.load(std::memory_order_relaxed);
    return s;
}

std::vector<NodeTimingReport> SafetyMonitor::all_node_timing() const {
    std::lock_guard lock(enforcer_mutex_);
    return enforcer_.reports();
}

std::map<std::string, NodeTimingCounts, std::less<>> SafetyMonitor::node_timing_counts() const {
    std::map<std::string, NodeTimingCounts, std::less<>> out;
    std::lock_guard lock(enforcer_mutex_);
    for (const auto& [name, state] : enforcer_.nodes) out[name] = {state.budget_overruns, state.deadline_misses};
    return out;
}

}  // namespace tavik
