// What an executor thread does for the nodes it owns when the safety side
// acts on them: carry out a degradation action, and honour a safe-state
// request queued in the control map. Lines go to rt_diag, never straight to
// the console; health changes are mirrored into the control map.
#pragma once

#include <vector>

#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/shared_monitors.hpp"
#include "scheduling/safety/degradation_action.hpp"

namespace tavik::primitives {

void apply_degradation_action(RegisteredNode& node, const DegradationAction& action, const SharedMonitors& monitors);

void honor_safe_state_request(RegisteredNode& node, const SharedMonitors& monitors);

// The last step of an executor thread before its nodes go back: requests
// still pending for its initialised nodes (an emergency stop latched as the
// run ended) are honoured on this thread, while it still owns them.
void honor_final_safe_state_requests(std::vector<RegisteredNode>& nodes, const SharedMonitors& monitors);

}  // namespace tavik::primitives
