// AsyncExecutor: the asynchronous-I/O nodes' thread "tavik-async-io". Once
// per tick period, on an absolute grid (cycle_grid.hpp), it picks the due
// nodes (as the compute coordinator does, without shedding), starts one
// blocking task per due node on its elastic blocking pool - so the ticks of a
// cycle run in parallel - waits for all of them, and then does every node's
// bookkeeping itself, in node order. A node with a rate ticks at once when
// the run starts, then on its own rate grid (rate_grid.hpp). A tick's
// time_dt() is the time since the node's previous tick. No overload control,
// no budgets or deadlines; watchdogs are fed.
//
// When the run ends while a task is still in a tick, the thread honours at
// once the safe-state requests of the nodes it has back (an emergency
// stop's), waits for that tick until the run lets go of it, and then goes
// back with every node but that one, which the pool thread gives back to
// the scheduler once the tick returns (tick_handoff.hpp).
//
// The thread and its pool threads keep the scheduling policy inherited from
// the thread that starts the executor.
#pragma once

#include <chrono>
#include <memory>

#include "scheduling/executors/single_thread_executor.hpp"

namespace tavik {

class AsyncExecutor final : public SingleThreadExecutor {
public:
    using Nanos = std::chrono::nanoseconds;

    // Sorts the nodes by order (stable) and starts the thread.
    static std::unique_ptr<AsyncExecutor> start(NodeList nodes, RunningFlag running, Nanos tick_period,
                                                SharedMonitors monitors);

private:
    AsyncExecutor() : SingleThreadExecutor("Async I/O", "[Async I/O]") {}
};

// The thread's body, pacing itself on `time`; returns the nodes in their
// sorted order.
NodeList async_thread_main(NodeList nodes, const RunningFlag& running, std::chrono::nanoseconds tick_period,
                           const SharedMonitors& monitors, LoopTime& time);

}  // namespace tavik
