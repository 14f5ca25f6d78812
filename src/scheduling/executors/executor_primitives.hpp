// What an executor thread does for the nodes it owns when the safety side
// acts on them: carry out a degradation action, and honour a safe-state
// request queued in the control map. Lines go to rt_diag, never straight to
// the console; health changes are mirrored into the control map.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/shared_monitors.hpp"
#include "scheduling/safety/degradation_action.hpp"

namespace tavik::primitives {

void apply_degradation_action(RegisteredNode& node, const DegradationAction& action, const SharedMonitors& monitors);

void honor_safe_state_request(RegisteredNode& node, const SharedMonitors& monitors);

// A tick that returned after more than three times its watchdog's time-out
// (`timeout`), `d` in all: the hang its watchdog caught. It counts as a
// failed tick (node information, black box) and the node is isolated; its
// safe state is requested, for its thread to enter before its next tick
// (once, also when the watchdog asked first).
void note_hung_tick(RegisteredNode& node, std::chrono::nanoseconds d, std::chrono::nanoseconds timeout,
                    const SharedMonitors& monitors);

// A tick of `d` that returned after its run had left its thread behind
// (the run ended while it hung): it counts as failed, as the hang it was.
// A watched node whose tick outlasted three time-outs is what the watchdog
// would have caught (the hung-tick text, health Isolated); any other such
// tick says that its run ended while it ran (health Unhealthy). No safe
// state is asked for: the node is shut down next, as its run ended without
// it (late_returns.hpp).
void note_late_tick(RegisteredNode& node, std::chrono::nanoseconds d, const SharedMonitors& monitors);

// The last step of an executor thread before its nodes go back: requests
// still pending for its initialised nodes (an emergency stop latched as the
// run ended) are honoured on this thread, while it still owns them.
void honor_final_safe_state_requests(std::vector<RegisteredNode>& nodes, const SharedMonitors& monitors);

}  // namespace tavik::primitives

namespace tavik {

// The failure text of a hung tick: "Watchdog: tick ran {d}, more than 3x its
// {timeout} time-out".
std::string hung_tick_text(std::chrono::nanoseconds d, std::chrono::nanoseconds timeout);

// The failure text of a tick its run left behind, without a watchdog that
// caught it: "Tick ran {d}: its run ended without it".
std::string late_tick_text(std::chrono::nanoseconds d);

}  // namespace tavik
