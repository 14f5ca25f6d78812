// Acting on the safety monitor's decisions for the scheduler's own nodes:
// degradation actions, the per-cycle safety check (external safe-state
// requests, graduated watchdogs, emergency stop), and the emergency stop
// itself: every initialised node enters its safe state once - this thread's
// nodes here, executor nodes on their own threads or, when those have ended
// first, here after they are back.
#include <fmt/format.h>

#include "core/format.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/run/estop_safing.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik {

// Carries out one degradation step for node i. Isolate and Kill both leave the node Isolated, and
// Kill also marks it shut down and stopped. RestoreRate steps health back to Healthy and Deisolate
// back to Warning.
void Scheduler::apply_degradation_action(size_t i, const DegradationAction& action) {
    RegisteredNode& n = nodes.at(i);
    using K = DegradationAction::Kind;
    switch (action.kind) {
        case K::None:
            return;
        case K::Warn:
            sys::print_line(fmt::format(" Degradation: '{}' — sustained timing violations, monitoring", action.node));
            return;
        case K::ReduceRate:
            // Stretches the watchdog by the ratio of old to new rate, only when slowing down. For
            // example, going from 100 Hz to 25 Hz scales its timeout by 4.
            if (monitors.safety && n.rate_hz && action.rate_hz > 0.0 && *n.rate_hz > action.rate_hz) {
                monitors.safety->scale_watchdog(n.node_name(), *n.rate_hz / action.rate_hz, mono_ns(now()));
            }
            n.rate_hz = action.rate_hz;
            // Restarting the dispatch time from now times the next tick from the new rate rather
            // than from the old one.
            n.last_dispatch_at = now();
            sys::print_line(fmt::format(" Degradation: '{}' — reducing rate to {} Hz", action.node, fixed_or_short(action.rate_hz, 1)));
            return;
        case K::Isolate:
            n.health.store(NodeHealthState::Isolated);
            if (guarded_enter_safe_state(*n.node)) note_safing_failure(i, "enter_safe_state");
            sys::print_line(fmt::format(" Degradation: '{}' — isolated, entered safe state", action.node));
            if (monitors.safety) monitors.safety->add_degrade_activation();
            return;
        case K::Kill:
            n.health.store(NodeHealthState::Isolated);
            // The result of shutdown is discarded; only a panic counts as a safing failure.
            if (catch_panic([&] { (void)n.node->shutdown(); })) note_safing_failure(i, "shutdown");
            n.shut_down = true;
            n.stopped = true;
            if (n.info) n.info->set_state(NodeState::crashed(std::string(kKilledState)));
            sys::print_line(fmt::format(" KILL: '{}' — permanently removed from execution after shutdown()", action.node));
            if (monitors.safety) monitors.safety->add_degrade_activation();
            return;
        case K::RestoreRate:
            // A factor of 1.0 returns the watchdog to its unscaled timeout.
            if (monitors.safety) monitors.safety->scale_watchdog(n.node_name(), 1.0, mono_ns(now()));
            n.rate_hz = action.rate_hz;
            n.last_dispatch_at = now();
            n.health.store(NodeHealthState::Healthy);
            sys::print_line(fmt::format(" Recovery: '{}' — restored to {} Hz", action.node, fixed_or_short(action.rate_hz, 1)));
            return;
        case K::Deisolate:
            n.health.store(NodeHealthState::Warning);
            sys::print_line(fmt::format(" Recovery: '{}' — de-isolated, resuming at reduced rate", action.node));
            return;
    }
}

// Returns true only when the emergency stop is latched after this cycle's checks. A safe-state
// request is taken once, then every node on this thread is safed, and each node whose safing
// panics is stopped.
bool Scheduler::check_safety_monitors() {
    if (!monitors.safety) return false;
    if (monitors.safety->take_safe_state_request()) {
        if (monitors.control_map) monitors.control_map->request_safe_state_all();
        for (RegisteredNode& n : nodes) {
            if (guarded_enter_safe_state(*n.node)) {
                n.stopped = true;
                sys::print_line(fmt::format(" SAFE STATE: '{}' PANICKED in enter_safe_state; node stopped", n.node_name()));
            }
        }
    }

    // Health only moves toward worse here. Warning comes only from Healthy, Unhealthy from Healthy
    // or Warning, and Critical isolates any node not already Isolated, so a repeated grade prints
    // nothing again.
    monitors.safety->check_watchdogs_graduated(monitors.watchdog_report, mono_ns(now()));
    for (const auto& [name, severity] : monitors.watchdog_report) {
        if (RegisteredNode* found = nodes.find(name)) {
            RegisteredNode& n = *found;
            const NodeHealthState h = n.health.load();
            if (severity == WatchdogSeverity::Warning && h == NodeHealthState::Healthy) {
                n.health.store(NodeHealthState::Warning);
                sys::print_line(fmt::format(" Watchdog warning: '{}' (1x timeout) — marking Warning", name));
            } else if (severity == WatchdogSeverity::Expired &&
                       (h == NodeHealthState::Healthy || h == NodeHealthState::Warning)) {
                n.health.store(NodeHealthState::Unhealthy);
                sys::print_line(fmt::format(" Watchdog expired: '{}' (2x timeout) — marking Unhealthy, skipping", name));
            } else if (severity == WatchdogSeverity::Critical && h != NodeHealthState::Isolated) {
                isolate_on_watchdog(n);
            }
            // Mirroring the health into the control map lets other threads read the same state.
            if (monitors.control_map) monitors.control_map->set_health(name, n.health.load());
        } else if (monitors.control_map) {
            // A node on an executor; the watchdog thread may grade it too.
            NodeControlMap& map = *monitors.control_map;
            // A line is printed only when raise_health returns true.
            if (severity == WatchdogSeverity::Warning && map.raise_health(name, NodeHealthState::Warning)) {
                sys::print_line(fmt::format(" Watchdog warning: '{}' (1x timeout) — marking Warning", name));
            } else if (severity == WatchdogSeverity::Expired && map.raise_health(name, NodeHealthState::Unhealthy)) {
                sys::print_line(fmt::format(" Watchdog expired: '{}' (2x timeout) — marking Unhealthy", name));
            } else if (severity == WatchdogSeverity::Critical) {
                isolate_executor_node(map, name);
            }
        }
    }

    // Checked after the watchdog pass, so an emergency stop that isolate_on_watchdog triggered
    // this cycle is handled in the same cycle.
    if (monitors.safety->emergency_stop_latched()) {
        handle_emergency_stop();
        return true;
    }
    return false;
}

// When enter_safe_state returns normally, the node stays Isolated but not stopped. When it panics,
// the node is stopped and an emergency stop is triggered with a reason naming it.
void Scheduler::isolate_on_watchdog(RegisteredNode& n) {
    const std::string& name = n.node_name();
    n.health.store(NodeHealthState::Isolated);
    if (!guarded_enter_safe_state(*n.node)) {
        sys::print_line(fmt::format(" Watchdog critical: '{}' (3x timeout) — Isolated, entered safe state", name));
        return;
    }
    n.stopped = true;
    sys::print_line(fmt::format(" Watchdog critical: '{}' PANICKED in enter_safe_state — EMERGENCY STOP", name));
    monitors.safety->trigger_emergency_stop(
        fmt::format("critical node '{}' panicked in enter_safe_state (3x watchdog timeout)", name));
}

// Records the failure as Fatal in the node info and the black box, then isolates the node unless
// it is already Isolated. monitors.safety is dereferenced without a check, so a safety monitor is
// expected. The health is mirrored even when it is unchanged.
void Scheduler::note_hung_tick(size_t i, Nanos d, Nanos timeout) {
    RegisteredNode& n = nodes.at(i);
    const std::string text = hung_tick_text(d, timeout);
    if (n.info) n.info->record_tick_failure(text, now(), true);
    if (monitors.black_box) monitors.black_box->record(bbe::NodeError{n.node_name(), text, Severity::Fatal});
    if (n.health.load() != NodeHealthState::Isolated) {
        if (monitors.safety->emergency_stop_latched()) {
            // The emergency stop safes every node, this one too, once.
            n.health.store(NodeHealthState::Isolated);
        } else {
            isolate_on_watchdog(n);
        }
    }
    if (monitors.control_map) monitors.control_map->set_health(n.node_name(), n.health.load());
}

void Scheduler::handle_emergency_stop() {
    // Returns at once when claim_emergency_stop refuses, so later latched checks do not safe the
    // nodes a second time.
    if (!run_state.claim_emergency_stop()) return;
    sys::print_line("Emergency stop activated - shutting down scheduler");
    for (RegisteredNode& n : nodes) {
        // Uninitialised nodes are skipped. A node that panics here is reported but not marked
        // stopped.
        if (!n.initialized) continue;
        if (guarded_enter_safe_state(*n.node)) {
            sys::print_line(fmt::format("  WARNING: '{}' panicked in enter_safe_state(); it did NOT reach a safe state",
                                        n.node_name()));
        }
    }
    // The nodes on executors are safed by their own threads (or, once those
    // have ended, by honor_pending_safe_states).
    request_executor_safe_states(monitors.safety, monitors.control_map, nodes.executor_names());
    if (monitors.black_box) {
        // The reason is read only when there is a safety monitor; otherwise the generic text is
        // recorded.
        const std::optional<std::string> cause = monitors.safety ? monitors.safety->emergency_stop_reason() : std::nullopt;
        monitors.black_box->record(bbe::EmergencyStop{cause ? fmt::format("Safety monitor triggered emergency stop: {}", *cause)
                                                   : std::string("Safety monitor triggered emergency stop")});
    }
}

// Carries out the per-node safe-state requests left in the control map, for instance those of
// executor nodes whose threads ended first.
void Scheduler::honor_pending_safe_states() {
    if (!monitors.control_map) return;
    for (RegisteredNode& n : nodes) {
        // The request is taken, and so cleared, before the initialised check, so the request of a
        // node that is not initialised is dropped.
        if (!monitors.control_map->take_safe_state_request(n.node_name()) || !n.initialized) continue;
        if (guarded_enter_safe_state(*n.node)) {
            n.stopped = true;
            sys::print_line(fmt::format("  WARNING: '{}' panicked in enter_safe_state(); it did NOT reach a safe state",
                                        n.node_name()));
        }
    }
}

}  // namespace tavik
