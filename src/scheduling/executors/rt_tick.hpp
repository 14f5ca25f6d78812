// The handling of one real-time node in one cycle of its chain thread: the
// gates (safe-state request, kill and pause marks, skip_next, rate, failure
// back-off), the tick, and all bookkeeping after it - budget and deadline
// checks with the node's enforcement and miss policies, safety monitor,
// watchdog, statistics, profiler, recorder, black box, registry slot and the
// failure policy. Lines go to the diagnostics ring, the repeating ones
// limited to one per node and kind per second; nothing is printed here except
// by the failure policy.
//
// A failure inside this handling (outside the node's own tick and on_error)
// stops that node only; the chain thread carries on.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/mono_time.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/shared_monitors.hpp"

namespace tavik {

// What the chain thread knows of the cycle that runs the node.
struct RtCycle {
    MonoInstant now;                    // the cycle's start
    std::chrono::nanoseconds period{0};  // the chain period
    uint64_t wake_lateness_ns = 0;      // lateness of the wake that started the cycle
};

// `armed` is the chain thread's armed flag of this node.
void handle_rt_node(RegisteredNode& node, bool& armed, const RtCycle& cycle, const SharedMonitors& monitors,
                    const RunningFlag& running) noexcept;

}  // namespace tavik
