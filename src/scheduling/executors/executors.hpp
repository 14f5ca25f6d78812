// Executors: the threads that run the nodes of the real-time, compute,
// event and asynchronous-I/O classes during a scheduler run.
//
// At loop start the run hands each executor its nodes and a SharedMonitors
// bundle; the executor owns them until its stop() joins its threads and
// returns them. A class without a launcher keeps its nodes on the
// scheduler's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/run_flag.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/rt_cpu_request.hpp"
#include "scheduling/executors/shared_monitors.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

using NodeList = std::vector<RegisteredNode>;

class Executor {
public:
    virtual ~Executor() = default;
    // Joins the executor's threads and returns the nodes of those that
    // ended; a thread still in a tick at `deadline` is left behind
    // (join_with_timeout.hpp). A run stops all its executors by one deadline.
    virtual NodeList stop(const StopDeadline& deadline) = 0;
    // The same by the deadline of a stop that begins now.
    NodeList stop() { return stop(StopDeadline::from_now()); }
    // What the executor changed on the host for its threads (a real-time
    // executor's steering), which its stop would put back: handed to the
    // caller instead, who puts it back by letting go of it. Nothing by
    // default.
    virtual std::unique_ptr<HostSteering> take_host_steering() { return nullptr; }
};

struct ExecutorLaunchers {
    using Nanos = std::chrono::nanoseconds;

    // Chains of real-time nodes (one node each from the run loop) and the
    // CPUs they may be pinned to. The executor takes the chains it starts;
    // when it fails, the chains it did not start stay in `chains`.
    std::function<TResult<std::unique_ptr<Executor>>(std::vector<NodeList>& chains, RunningFlag running,
                                                     Nanos tick_period, SharedMonitors monitors,
                                                     RtCpuRequest cpus)>
        rt;
    std::function<std::unique_ptr<Executor>(NodeList nodes, RunningFlag running, Nanos tick_period,
                                            SharedMonitors monitors)>
        compute;
    std::function<std::unique_ptr<Executor>(NodeList nodes, RunningFlag running, SharedMonitors monitors)> event;
    std::function<std::unique_ptr<Executor>(NodeList nodes, RunningFlag running, Nanos tick_period,
                                            SharedMonitors monitors)>
        async_io;

    // The executors of this build. Real-time threads change CPU governors and
    // interrupt affinity below `paths` (tests pass a private tree).
    static ExecutorLaunchers builtin(const sys::HostPaths& paths = sys::HostPaths::system());
};

}  // namespace tavik
