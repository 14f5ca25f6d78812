// RtExecutor: the real-time chain executor. Each chain of real-time nodes
// gets a thread of its own ("tavik-rt" for a single chain, "tavik-rt-<k>"
// otherwise) that moves itself to SCHED_DEADLINE or SCHED_FIFO, pins itself
// to its chain's CPU, touches 64 KiB of its stack and then cycles: every node
// of the chain in order (see rt_tick.hpp), then a cyclic wait for the next
// slot of its period. Inside the cycle nothing is printed; lines go to the
// diagnostics ring. Before the threads start, the chain CPUs' governors are
// set to "performance" and interrupts are steered off all of them at once,
// through the given /proc and /sys roots (HostSteering).
//
// stop() joins the threads by the run's one stop deadline
// (join_with_timeout.hpp), puts the governors and interrupt affinities back
// (unless the owner took the steering to put back itself: a run does so
// once its nodes are shut down) and returns the nodes of the threads that
// ended; the owner clears the running flag first. A thread still in a tick
// at the deadline is left behind: its chain comes back through the run's
// LateReturns once that tick returns. Destroying an executor that was not stopped
// joins its threads without a limit, puts the host back and destroys their
// nodes without shutting them down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/late_returns.hpp"
#include "scheduling/executors/rt_chain_plan.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

class RtExecutor final : public Executor {
public:
    using Nanos = std::chrono::nanoseconds;

    // Starts a chain's thread named `name` running `body`, or throws
    // std::system_error when no thread can be made; ExecutorThread::spawn
    // when none is given.
    using ChainSpawn = std::function<ExecutorThread<NodeList>(std::string name, std::function<NodeList()> body)>;

    // Sorts the chains, chooses the RT CPU list from `request` and what other
    // live runs hold, assigns the chains' CPUs, refuses chains that would
    // share a CPU unsafely (unless TAVIK_RT_ALLOW_CORE_SHARING is set), warns
    // of CPUs shared with other runs, steers the chain CPUs, starts the
    // diagnostics drain and one thread per chain, taking its chain out of
    // `chains`, and returns once every thread is set up and about to tick
    // (however late a loaded machine runs it). A refused pool (which steers nothing) or a thread that
    // cannot be created is an Internal error; the chains not started are
    // then left in `chains` for the caller to shut down. When a thread cannot
    // be created, the run's flag is cleared and the threads started before it
    // are stopped as stop() stops them: their chains come back in `chains`
    // too, or - a thread still in a tick at the deadline - through the run's late
    // returns, shut down, once that tick returns.
    static TResult<std::unique_ptr<RtExecutor>> start_pool(std::vector<RtChain>& chains, RunningFlag running,
                                                           Nanos tick_period, SharedMonitors monitors,
                                                           RtCpuRequest request,
                                                           const sys::HostPaths& paths = sys::HostPaths::system(),
                                                           const ChainSpawn& spawn = {});

    using Executor::stop;
    NodeList stop(const StopDeadline& deadline) override;
    std::unique_ptr<HostSteering> take_host_steering() override { return std::move(steering_); }
    ~RtExecutor() override;

private:
    RtExecutor() = default;
    std::vector<ExecutorThread<NodeList>> handles_;
    std::shared_ptr<LateReturns> late_returns_;
    std::unique_ptr<HostSteering> steering_;  // let go after the threads
};

// The body of a chain thread: set-up, cycles while `running` is set, the end
// lines; returns the chain.
NodeList rt_thread_main(RtChain chain, RunningFlag running, std::chrono::nanoseconds period, SharedMonitors monitors,
                        sys::CpuList cpus);

}  // namespace tavik
