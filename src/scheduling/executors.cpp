/*
 * Builds the built-in executor launchers; the rt launcher copies the host paths into itself,
 * starts an RtExecutor pool over the given chains and CPUs, and returns it as a plain Executor,
 * passing on any start error.
 */
#include "scheduling/executors.hpp"

#include "scheduling/rt_executor.hpp"

namespace tavik {

ExecutorLaunchers ExecutorLaunchers::builtin(const sys::HostPaths& paths) {
    ExecutorLaunchers l;
    l.rt = [paths](std::vector<NodeList> chains, RunningFlag running, Nanos tick_period, SharedMonitors monitors,
                   std::vector<size_t> cpus) -> TResult<std::unique_ptr<Executor>> {
        auto started = RtExecutor::start_pool(std::move(chains), std::move(running), tick_period, std::move(monitors),
                                              std::move(cpus), paths);
        if (!started.ok()) return err(std::move(started).error());
        return std::unique_ptr<Executor>(std::move(started).value());
    };
    return l;
}

}  // namespace tavik
