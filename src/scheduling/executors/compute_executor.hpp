// ComputeExecutor: the compute nodes' coordinator thread "tavik-compute".
// Once per tick period, on an absolute grid (cycle_grid.hpp), it picks the
// due nodes (a node with a rate when its own rate grid says so; while
// shedding, no background node), hands them to its worker pool (it ticks its
// node itself when it has only one), then does every node's bookkeeping in
// node order on its own thread, and runs the overload control
// (load_shedder.hpp). A tick's time_dt() is the time since the node's
// previous tick. Budgets and deadlines are not checked here; the safety
// monitor only sees watchdog feeds.
//
// When the run ends while a worker is still in a tick, the coordinator
// honours at once the safe-state requests of the nodes it has back (an
// emergency stop's), waits for that tick until the run lets go of its
// thread, and then goes back with every node but that one, which its worker
// gives back to the scheduler once the tick returns (tick_handoff.hpp).
#pragma once

#include <chrono>
#include <memory>

#include "scheduling/executors/single_thread_executor.hpp"

namespace tavik {

class ComputeExecutor final : public SingleThreadExecutor {
public:
    using Nanos = std::chrono::nanoseconds;

    // Sorts the nodes by order (stable) and starts the coordinator.
    static std::unique_ptr<ComputeExecutor> start(NodeList nodes, RunningFlag running, Nanos tick_period,
                                                  SharedMonitors monitors);

private:
    ComputeExecutor() : SingleThreadExecutor("Compute", "[Compute]") {}
};

// The coordinator's body, pacing itself on `time`; returns the nodes in their
// sorted order.
NodeList compute_thread_main(NodeList nodes, const RunningFlag& running, std::chrono::nanoseconds tick_period,
                             const SharedMonitors& monitors, LoopTime& time);

}  // namespace tavik
