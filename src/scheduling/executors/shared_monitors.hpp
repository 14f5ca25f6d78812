// SharedMonitors: the bundle of shared handles the run loop gives every
// executor - what a thread that ticks nodes needs besides the nodes: tick
// period, profiler, registry slots, control map, clock, black box, safety
// monitor with its feeder and trigger, verbosity. Each handle carries its own
// synchronisation; each executor gets its own copy of the bundle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/run_flag.hpp"
#include "scheduling/discovery/scheduler_registry.hpp"
#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/safety/safety_monitor.hpp"
#include "scheduling/telemetry/blackbox.hpp"
#include "scheduling/telemetry/runtime_profiler.hpp"

namespace tavik {

struct RegisteredNode;
class LateReturns;

struct SharedMonitors {
    std::chrono::nanoseconds tick_period{0};
    std::shared_ptr<RuntimeProfiler> profiler;
    // Taken at loop start and shared, not copied, by every thread (a run may
    // have a thousand chain threads); optional.
    std::shared_ptr<const SlotMap> slot_map;
    std::shared_ptr<NodeControlMap> control_map;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SharedBlackBox> black_box;         // optional
    std::shared_ptr<SchedulerRegistry> registry;       // optional
    std::optional<WatchdogFeeder> watchdog_feeder;     // present with a safety monitor
    std::optional<EstopTrigger> estop_trigger;         // present with a safety monitor
    std::shared_ptr<SafetyMonitor> safety_monitor;     // optional
    // The scheduler's tick count (the loop's cycles), for the recorders of
    // executor nodes, and the word that counts its set-backs with it
    // (core/tick_position.hpp); optional.
    std::shared_ptr<const std::atomic<uint64_t>> tick_count;
    std::shared_ptr<const std::atomic<uint64_t>> tick_set_backs;
    // Where a thread the run leaves behind (a tick that had not returned
    // when the run stopped its executors) gives its nodes back; optional.
    std::shared_ptr<LateReturns> late_returns;
    // The run's own flag (RunFlag::for_current_run), which a node's callback
    // on an executor thread ends (RunScope); optional.
    RunningFlag run;
    bool verbose = true;

    // Writes the node's counters into its registry slot (looked up by name).
    void update_registry(const RegisteredNode& node, uint64_t tick_ns) const;
};

// The counters of a node's registry slot after a tick of `tick_ns`.
NodeSlotUpdate slot_update(const RegisteredNode& node, uint64_t tick_ns);

}  // namespace tavik
