// Asking the nodes on executors to enter their safe state when the emergency
// stop latches. Whichever thread notices the stop first (the run loop, or the
// watchdog thread while the loop is held in a tick) asks; the monitor lets
// only the first one through, so every node is asked, and safed, once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/safety/safety_monitor.hpp"

namespace tavik {

// Queues a safe-state request for each of `names` in the control map, unless
// the monitor's emergency-stop safing was claimed already.
void request_executor_safe_states(const std::shared_ptr<SafetyMonitor>& monitor,
                                  const std::shared_ptr<NodeControlMap>& control_map,
                                  const std::vector<std::string>& names);

// A node on an executor whose watchdog passed three times its time-out:
// marks it Isolated, queues its safe state on its own thread and prints the
// line that says so, once, whichever thread grades the watchdog first (the
// run loop, or the watchdog thread while the loop is held or has not come
// round yet), so the run's lines do not depend on which of them it was.
void isolate_executor_node(NodeControlMap& control_map, const std::string& name);

}  // namespace tavik
