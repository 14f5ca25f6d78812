/*
 * Applies the responses to node trouble on the thread that owns the node: degradation and recovery
 * actions, safe-state requests left in the run's control map, and ticks that returned hung or
 * after their run ended. Health changes go into the node's own record and, when the run has a
 * control map, into that map by node name. Safe-state entry and shutdown run under panic guards,
 * and a panic there stops the node instead of escaping. hung_tick_text and late_tick_text build
 * the failure texts these paths record.
 */
#include "scheduling/executors/executor_primitives.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/panic.hpp"
#include "scheduling/executors/rt_diag.hpp"

namespace tavik::primitives {

namespace {

// The node's record is always set; the shared map only when the run has one.
void set_health(RegisteredNode& n, NodeHealthState h, const SharedMonitors& m) {
    n.health.store(h);
    if (m.control_map) m.control_map->set_health(n.node_name(), h);
}

}  // namespace

void apply_degradation_action(RegisteredNode& n, const DegradationAction& action, const SharedMonitors& m) {
    using K = DegradationAction::Kind;
    SafetyMonitor* monitor = m.safety_monitor.get();
    switch (action.kind) {
        case K::None:
            return;
        case K::Warn:
            // Warn only reports, and only when verbose; Isolate and Kill report always.
            if (m.verbose) rt_diag(" Degradation: '{}' — sustained timing violations, monitoring", action.node);
            return;
        case K::ReduceRate:
            // Only a real reduction rescales the watchdog, by old rate over new: going from 100 Hz
            // to 25 Hz scales it by 4.
            if (monitor && n.rate_hz && action.rate_hz > 0.0 && *n.rate_hz > action.rate_hz) {
                monitor->scale_watchdog(n.node_name(), *n.rate_hz / action.rate_hz);
            }
            n.rate_hz = action.rate_hz;
            // Restarts the node's dispatch timing from now.
            n.last_dispatch_at = mono_now();
            if (m.verbose) {
                rt_diag(" Degradation: '{}' — reducing rate to {} Hz", action.node, fixed_or_short(action.rate_hz, 1));
            }
            return;
        case K::Isolate: {
            set_health(n, NodeHealthState::Isolated, m);
            // guarded_enter_safe_state returns true when the node panicked; a node that failed to
            // reach its safe state is also stopped.
            const bool panicked = guarded_enter_safe_state(*n.node);
            if (panicked) n.stopped = true;
            rt_diag(" Degradation: '{}' — isolated, entered safe state{}", action.node,
                                panicked ? " FAILED (panicked) — node stopped" : "");
            if (monitor) monitor->add_degrade_activation();
            return;
        }
        case K::Kill: {
            set_health(n, NodeHealthState::Isolated, m);
            // The node is marked shut down and stopped even when shutdown() panicked, so the
            // executor's own teardown does not shut it down again.
            const bool panicked = catch_panic([&] { (void)n.node->shutdown(); }).has_value();
            n.shut_down = true;
            n.stopped = true;
            if (n.info) n.info->set_state(NodeState::crashed(std::string(kKilledState)));
            rt_diag(" KILL: '{}' — permanently removed from execution after shutdown(){}", action.node,
                                panicked ? " (shutdown panicked)" : "");
            if (monitor) monitor->add_degrade_activation();
            return;
        }
        case K::RestoreRate:
            // A factor of 1.0 undoes any earlier ReduceRate scaling.
            if (monitor) monitor->scale_watchdog(n.node_name(), 1.0);
            n.rate_hz = action.rate_hz;
            n.last_dispatch_at = mono_now();
            set_health(n, NodeHealthState::Healthy, m);
            if (m.verbose) {
                rt_diag(" Recovery: '{}' — restored to {} Hz", action.node, fixed_or_short(action.rate_hz, 1));
            }
            return;
        case K::Deisolate:
            // De-isolation goes to Warning, not Healthy; only RestoreRate sets Healthy.
            set_health(n, NodeHealthState::Warning, m);
            if (m.verbose) rt_diag(" Recovery: '{}' — de-isolated, resuming at reduced rate", action.node);
            return;
    }
}

void honor_safe_state_request(RegisteredNode& n, const SharedMonitors& m) {
    // The request is taken from the map, so each one is honoured once.
    if (!m.control_map || !m.control_map->take_safe_state_request(n.node_name())) return;
    // A false result means the node reached its safe state; its stopped flag is left unchanged.
    if (!guarded_enter_safe_state(*n.node)) {
        if (m.verbose) rt_diag(" Watchdog critical: '{}' entered safe state on its executor", n.node_name());
        return;
    }
    n.stopped = true;
    if (m.verbose) rt_diag(" Watchdog critical: '{}' PANICKED in enter_safe_state on its executor", n.node_name());
}

void note_hung_tick(RegisteredNode& n, std::chrono::nanoseconds d, std::chrono::nanoseconds timeout,
                    const SharedMonitors& m) {
    const std::string text = hung_tick_text(d, timeout);
    if (n.info) n.info->record_tick_failure(text, mono_now(), true);
    if (m.black_box) (void)m.black_box->try_record(bbe::NodeError{n.node_name(), text, Severity::Fatal});
    set_health(n, NodeHealthState::Isolated, m);
    rt_diag(" Watchdog critical: '{}' returned from a hung tick ({}) — Isolated", n.node_name(), text);
    // With a control map the safe state is left as a request for honor_safe_state_request on the
    // node's executor; without one it is entered here.
    if (m.control_map) {
        m.control_map->request_safe_state(n.node_name());
    } else if (guarded_enter_safe_state(*n.node)) {
        n.stopped = true;
    }
}

void note_late_tick(RegisteredNode& n, std::chrono::nanoseconds d, const SharedMonitors& m) {
    const std::optional<std::chrono::nanoseconds> timeout = n.watched_with;
    // 128-bit so that 3 x a huge time-out cannot overflow: with a 10 ms time-out a 31 ms tick is
    // hung and a 30 ms one only late. A node with no time-out is never hung.
    const bool hung = timeout && static_cast<__int128>(d.count()) > 3 * static_cast<__int128>(timeout->count());
    const std::string text = hung ? hung_tick_text(d, *timeout) : late_tick_text(d);
    if (n.info) n.info->record_tick_failure(text, mono_now(), true);
    if (m.black_box) (void)m.black_box->try_record(bbe::NodeError{n.node_name(), text, Severity::Fatal});
    // The run's control map is gone with the run: the node's own record
    // carries its health back to the scheduler.
    n.health.store(hung ? NodeHealthState::Isolated : NodeHealthState::Unhealthy);
}

// Only initialized nodes are offered their pending request.
void honor_final_safe_state_requests(std::vector<RegisteredNode>& nodes, const SharedMonitors& m) {
    for (RegisteredNode& n : nodes) {
        if (n.initialized) honor_safe_state_request(n, m);
    }
}

}  // namespace tavik::primitives

namespace tavik {

std::string hung_tick_text(std::chrono::nanoseconds d, std::chrono::nanoseconds timeout) {
    return fmt::format("Watchdog: tick ran {}, more than 3x its {} time-out", format_duration(d),
                       format_duration(timeout));
}

std::string late_tick_text(std::chrono::nanoseconds d) {
    return fmt::format("Tick ran {}: its run ended without it", format_duration(d));
}

}  // namespace tavik
