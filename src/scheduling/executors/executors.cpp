/*
 * Builds this build's launcher table. Each of the four executor classes gets a lambda that starts
 * its executor with the nodes, running flag and monitors it is handed, plus the tick period for
 * all but the event class, and returns it as an Executor. Only the real-time launcher can fail.
 */
#include "scheduling/executors/executors.hpp"

#include "scheduling/executors/async_executor.hpp"
#include "scheduling/executors/compute_executor.hpp"
#include "scheduling/executors/event_executor.hpp"
#include "scheduling/executors/rt_executor.hpp"

namespace tavik {

ExecutorLaunchers ExecutorLaunchers::builtin(const sys::HostPaths& paths) {
    ExecutorLaunchers l;
    // Captures `paths` by value, since the launcher is kept and called after `builtin` has
    // returned.
    l.rt = [paths](std::vector<NodeList>& chains, RunningFlag running, Nanos tick_period, SharedMonitors monitors,
                   RtCpuRequest cpus) -> TResult<std::unique_ptr<Executor>> {
        auto started = RtExecutor::start_pool(chains, std::move(running), tick_period, std::move(monitors),
                                              std::move(cpus), paths);
        // A failed pool start hands its error on to the caller as it is.
        if (!started.ok()) return err(std::move(started).error());
        return std::unique_ptr<Executor>(std::move(started).value());
    };
    l.compute = [](NodeList nodes, RunningFlag running, Nanos tick_period, SharedMonitors monitors) {
        return std::unique_ptr<Executor>(
            ComputeExecutor::start(std::move(nodes), std::move(running), tick_period, std::move(monitors)));
    };
    // The event executor takes no tick period.
    l.event = [](NodeList nodes, RunningFlag running, SharedMonitors monitors) {
        return std::unique_ptr<Executor>(EventExecutor::start(std::move(nodes), std::move(running), std::move(monitors)));
    };
    l.async_io = [](NodeList nodes, RunningFlag running, Nanos tick_period, SharedMonitors monitors) {
        return std::unique_ptr<Executor>(
            AsyncExecutor::start(std::move(nodes), std::move(running), tick_period, std::move(monitors)));
    };
    return l;
}

}  // namespace tavik
