/*
 * Carries out emergency-stop safing for executor nodes: safe-state requests that the monitor lets
 * through once, and the isolation of a node whose watchdog went critical.
 */
#include "scheduling/run/estop_safing.hpp"

#include <fmt/format.h>

#include "sys/terminal.hpp"

namespace tavik {

void request_executor_safe_states(const std::shared_ptr<SafetyMonitor>& monitor,
                                  const std::shared_ptr<NodeControlMap>& control_map,
                                  const std::vector<std::string>& names) {
    // Both handles must exist before the claim is tried, so no claim is spent when either is
    // missing.
    if (!monitor || !control_map || !monitor->claim_estop_safing()) return;
    for (const std::string& name : names) control_map->request_safe_state(name);
}

void isolate_executor_node(NodeControlMap& control_map, const std::string& name) {
    // Only the call that raises the health goes on to queue the safe state and print.
    if (!control_map.raise_health(name, NodeHealthState::Isolated)) return;
    control_map.request_safe_state(name);
    sys::print_line(fmt::format(
        " Watchdog critical: '{}' (3x timeout) — Isolated. Emergency stop latched.\n   enter_safe_state() was "
        "queued on the node's own executor thread; if the node is hung inside tick() that thread cannot "
        "run it, so the node's own safing may never execute. The emergency stop does not depend on it.",
        name));
}

}  // namespace tavik
