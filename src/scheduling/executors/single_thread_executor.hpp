// SingleThreadExecutor: an executor whose nodes all live on one thread of its
// own (the compute coordinator, the asynchronous-I/O thread) until stop()
// joins it by the run's one stop deadline (join_with_timeout.hpp) and takes
// them back. At the deadline the thread is told that its run lets go of it,
// and, unless it is in a tick of its own, has a second to go back with its
// nodes, leaving those whose ticks still run on its pool's threads to them
// (tick_handoff.hpp). A thread in a tick of its own at the deadline, or still
// running a second after it, is left behind: its nodes come back through the
// run's LateReturns once that tick returns (late_returns.hpp).
//
// A thread that cannot be created is reported and its nodes stay here, to
// be handed back unticked by stop(). stop() on a stopped executor says so
// and returns nothing; an executor destroyed without stop() joins the same
// way and destroys the nodes without shutting them down.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/loop_time.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/late_returns.hpp"

namespace tavik {

class SingleThreadExecutor : public Executor {
public:
    using Executor::stop;
    NodeList stop(const StopDeadline& deadline) override;
    ~SingleThreadExecutor() override;

protected:
    // `label` names the executor in join messages ("Compute"); `tag` starts
    // its own lines ("[Compute]").
    SingleThreadExecutor(std::string label, std::string tag) : label_(std::move(label)), tag_(std::move(tag)) {}

    // The cycle of an executor thread: its nodes, the running flag, the tick
    // period, the monitors and the time it paces itself on; returns the nodes.
    using ThreadBody = NodeList (*)(NodeList, const RunningFlag&, std::chrono::nanoseconds, const SharedMonitors&,
                                    LoopTime&);

    // Starts the diagnostics drain, sorts the nodes by order (stable) and
    // starts `body` with them on a thread named `thread_name`; returns once
    // the body is about to tick (it calls mark_thread_ready()).
    void launch(std::string thread_name, ThreadBody body, NodeList nodes, RunningFlag running,
                std::chrono::nanoseconds tick_period, SharedMonitors monitors);

private:
    std::string label_;
    std::string tag_;
    std::optional<ExecutorThread<NodeList>> handle_;
    std::shared_ptr<LateReturns> late_returns_;
    std::optional<NodeList> unstarted_;  // nodes of a thread that could not be created
};

}  // namespace tavik
