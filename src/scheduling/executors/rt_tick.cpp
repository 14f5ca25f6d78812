/*
 * Runs one cycle's work for one node of a real-time chain. handle_rt_node guards handle against
 * panics. handle decides whether the node runs this cycle, runs its tick, and then checks its
 * budget and deadline. Overruns and misses are counted, recorded in the black box and reported
 * through the diagnostics ring (rt_diag) rather than printed. Depending on the node's policies,
 * they can shut the node down, put it into safe state, or clear the shared running flag to end the
 * whole run. The caller keeps an `armed` flag per node across cycles.
 */
#include "scheduling/executors/rt_tick.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/rt_diag.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// The tag settle_panic is given for panics on this executor's threads.
constexpr TickPath kRtPath{"[RT-thread]", true};

// Truncates to whole microseconds, e.g. 1,999 ns gives 1; a negative duration gives 0.
uint64_t whole_us(Nanos d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000; }

void stop_running(const RunningFlag& running) {
    // Pairs with the acquire loads of the run loop and every executor.
    running->store(false, std::memory_order_release);
}

// A panic in shutdown is swallowed. Marking the node stopped makes handle skip it from then on.
void shut_down_node(RegisteredNode& n) {
    (void)catch_panic([&] { (void)n.node->shutdown(); });
    n.shut_down = true;
    n.stopped = true;
}

// A rated node that has dispatched before is skipped until its rate period less half a chain
// period has passed. For a 100 Hz node on a 1 ms chain that threshold is 10 - 0.5 = 9.5 ms, so a
// cycle that starts a little early still runs it. A missing or non-positive rate, or no earlier
// dispatch, never gates.
bool rate_gated(const RegisteredNode& n, const RtCycle& c) {
    if (!n.rate_hz || *n.rate_hz <= 0.0 || !n.last_dispatch_at) return false;
    const double elapsed = std::chrono::duration<double>(mono_since(*n.last_dispatch_at, c.now)).count();
    const double half_period = 0.5 * std::chrono::duration<double>(c.period).count();
    return elapsed < 1.0 / *n.rate_hz - half_period;
}

// The safety monitor sees every tick's duration, including ticks within budget.
void budget_step(RegisteredNode& n, Nanos d, const SharedMonitors& m, const RunningFlag& running) {
    const Nanos budget = *n.budget;
    const std::string& name = n.node_name();
    if (m.safety_monitor) (void)m.safety_monitor->check_tick_budget(name, d);
    if (d <= budget) return;
    SuppressedSuffix suffix;
    if (m.verbose && admit_report(n, RtReport::BudgetViolation, suffix)) {
        rt_diag("[RT-thread] budget violation in '{}': {} > {}{}", name, format_duration(d), format_duration(budget),
                suffix);
    }
    n.timing.budget_overruns += 1;
    if (m.black_box) (void)m.black_box->try_record(bbe::BudgetViolation{name, whole_us(budget), whole_us(d)});
    switch (n.budget_enforcement) {
        case BudgetPolicy::None:
            return;
        case BudgetPolicy::StopNode:
            // StopNode tolerates up to twice the budget. With a 1 ms budget, 1.5 ms is only
            // counted as an overrun, while 2.1 ms shuts the node down.
            if (d <= 2 * budget) return;
            rt_diag("[RT-thread] BUDGET ENFORCE: '{}' exceeded 2x budget ({} > {}) — node stopped", name,
                    format_duration(d), format_duration(2 * budget));
            shut_down_node(n);
            return;
        // Any overrun shuts the node down, triggers the e-stop when one is set, and ends the run
        // for every chain.
        case BudgetPolicy::EmergencyStop:
            rt_diag("[RT-thread] BUDGET E-STOP: '{}' budget violation ({} > {})", name, format_duration(d),
                    format_duration(budget));
            shut_down_node(n);
            if (m.estop_trigger) {
                m.estop_trigger->trigger(fmt::format("RT node '{}' budget violation ({} > {}) with "
                                                     "BudgetPolicy::EmergencyStop",
                                                     name, format_duration(d), format_duration(budget)));
            }
            stop_running(running);
            return;
    }
}

// `e` includes the cycle's wake lateness, not just the tick's own time.
void deadline_missed(RegisteredNode& n, Nanos e, const SharedMonitors& m, const RunningFlag& running) {
    const Nanos deadline = *n.deadline;
    const std::string& name = n.node_name();
    SuppressedSuffix suffix;
    if (m.verbose && admit_report(n, RtReport::DeadlineMiss, suffix)) {
        rt_diag("[RT-thread] Deadline miss in '{}': {} > {}{}", name, format_duration(e), format_duration(deadline),
                suffix);
    }
    n.timing.deadline_misses += 1;
    if (SafetyMonitor* monitor = m.safety_monitor.get()) {
        monitor->record_deadline_miss(name);
        const uint64_t misses = monitor->consecutive_misses(name);
        const DegradationAction action = monitor->evaluate_degradation(name, misses, n.rate_hz);
        if (action.kind != DegradationAction::Kind::None) {
            rt_diag("[RT-thread] Degradation for '{}': {} after {} consecutive misses", name, action.debug_text(),
                    misses);
            primitives::apply_degradation_action(n, action, m);
        }
    }
    if (m.black_box) (void)m.black_box->try_record(bbe::DeadlineMiss{name, whole_us(deadline), whole_us(e)});
    switch (n.on_miss) {
        case Miss::Warn:
            return;
        case Miss::Skip:
            n.skip_next = true;
            return;
        // Safe state is entered only once; further misses while in safe state change nothing here.
        case Miss::SafeMode:
            if (n.in_safe_mode) return;
            n.in_safe_mode = true;
            // Unlike the miss report above, this one does not depend on verbose.
            if (admit_report(n, RtReport::EnterSafeState, suffix)) {
                rt_diag("[RT-thread] SafeMode: '{}' entering safe state after deadline miss{}", name, suffix);
            }
            n.node->enter_safe_state();
            return;
        // The node itself is not shut down here; only the run is ended.
        case Miss::Stop:
            rt_diag("[RT-thread] Emergency stop triggered by '{}'", name);
            if (m.estop_trigger) {
                m.estop_trigger->trigger(fmt::format("RT node '{}' deadline miss escalated to emergency stop", name));
            }
            stop_running(running);
            return;
    }
}

// True when the tick missed its deadline.
bool deadline_step(RegisteredNode& n, MonoInstant t0, const RtCycle& c, const SharedMonitors& m,
                   const RunningFlag& running) {
    // The lateness is capped at INT64_MAX / 2 so the sum below cannot overflow. For example, with
    // a 500 µs deadline, a 300 µs tick and a wake 250 µs late give e = 550 µs, which is a miss.
    const auto lateness = static_cast<int64_t>(std::min<uint64_t>(c.wake_lateness_ns, INT64_MAX / 2));
    const Nanos e = mono_since(t0, mono_now()) + Nanos(lateness);
    if (e > *n.deadline) {
        deadline_missed(n, e, m, running);
        return true;
    }
    // A met deadline ends the node's run of consecutive misses.
    if (m.safety_monitor) m.safety_monitor->record_deadline_met(n.node_name());
    // Safe state is left only on a met deadline.
    if (!n.in_safe_mode) return false;
    n.in_safe_mode = false;
    SuppressedSuffix suffix;
    if (admit_report(n, RtReport::LeaveSafeState, suffix)) {
        rt_diag("[RT-thread] SafeMode: '{}' met its deadline again, leaving safe state{}", n.node_name(), suffix);
    }
    return false;
}

void handle(RegisteredNode& n, bool& armed, const RtCycle& c, const SharedMonitors& m, const RunningFlag& running) {
    if (!n.initialized || n.stopped) return;
    // A safe-state request may stop the node, so stopped is checked again.
    primitives::honor_safe_state_request(n, m);
    if (n.stopped) return;
    if (m.control_map && m.control_map->is_paused(n.node_name())) return;
    // A Skip miss costs the node exactly one cycle.
    if (n.skip_next) {
        n.skip_next = false;
        return;
    }
    if (rate_gated(n, c)) return;
    switch (failure_gate(n, mono_now())) {
        case Gate::Open: break;
        // A closed gate arms the node's no_alloc check for later ticks.
        case Gate::Closed: armed = true; return;
        case Gate::StopRun: stop_running(running); return;
    }
    if (!health_admits(n, m)) return;

    const MonoInstant prepared = mono_now();
    // Set before begin_recorded_tick, so an attempt that does not begin still counts for the rate
    // gate.
    if (n.rate_hz) n.last_dispatch_at = prepared;
    if (!begin_recorded_tick(n, m)) return;
    mark_tick_started(n, prepared);

    // The no_alloc check applies only once the node is armed.
    const TickResult r = run_job(0, n, m, n.no_alloc && armed);
    record_tick_timing(n, r.duration, m);
    // Budget is checked before deadline. Both can act on one tick, even after the budget step has
    // shut the node down.
    if (n.budget) budget_step(n, r.duration, m, running);
    const bool missed = n.deadline && deadline_step(n, r.started, c, m, running);
    if (!r.panic) {
        // Only a tick that also met its deadline counts towards recovery.
        if (settle_success(n, r, m) && m.safety_monitor && !missed) {
            primitives::apply_degradation_action(n, m.safety_monitor->record_successful_tick(n.node_name()), m);
        }
    } else {
        (void)settle_panic(n, *r.panic, m, kRtPath, running);
    }
    // The registry is updated after a panic or an enforcement stop as well.
    m.update_registry(n, static_cast<uint64_t>(r.duration.count()));
}

}  // namespace

void handle_rt_node(RegisteredNode& n, bool& armed, const RtCycle& c, const SharedMonitors& m,
                    const RunningFlag& running) noexcept {
    // When catch_panic reports a panic from handle itself, the node is stopped for the rest of the
    // run, and the report depends on verbose.
    if (!catch_panic([&] { handle(n, armed, c, m, running); })) return;
    armed = true;
    n.stopped = true;
    if (m.verbose) rt_diag("[RT-thread] Infrastructure panic for '{}' — node stopped", n.node_name());
}

}  // namespace tavik
