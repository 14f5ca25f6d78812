// The body of a real-time chain thread: its set-up (rt_thread_setup.hpp),
// then the cycles, then the end lines.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "scheduling/executors/cyclic_wait.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/rt_executor.hpp"
#include "scheduling/executors/rt_thread_setup.hpp"
#include "scheduling/executors/rt_tick.hpp"
#include "sys/terminal.hpp"

namespace tavik {

NodeList rt_thread_main(RtChain chain, RunningFlag running, std::chrono::nanoseconds period, SharedMonitors m,
                        sys::CpuList cpus) {
    using Nanos = std::chrono::nanoseconds;
    const RunScope run(running.get());  // the node callbacks here end this run only
    const bool verbose = m.verbose;
    const ChainSetup setup = set_up_chain_thread(chain, period, cpus, verbose);
    const uint64_t p = setup.period_ns;

    auto armed = std::make_unique<bool[]>(chain.size());
    CyclicWait wait(p, setup.guard_ns, setup.mode);
    uint64_t lateness = 0;
    mark_thread_ready();
    while (running->load(std::memory_order_acquire)) {
        const RtCycle cycle{mono_now(), Nanos(static_cast<int64_t>(std::min<uint64_t>(p, INT64_MAX))), lateness};
        for (size_t i = 0; i < chain.size(); ++i) handle_rt_node(chain[i], armed[i], cycle, m, running);
        // A stop ends the wait at once, however long the period.
        const std::optional<uint64_t> woke = wait.wait(running.get());
        if (!woke) break;
        lateness = *woke;
    }

    primitives::honor_final_safe_state_requests(chain, m);
    const CyclicWaitCounts last = wait.since_start();
    wait.flush();
    if (verbose) {
        // One write: a thousand chains on one CPU end one after another.
        const std::array<std::string, 2> end{
            fmt::format("[RT-thread] Cyclic wait: {} slots, wake late mean {}ns / max {}ns, {} overruns, {}ns spun",
                        last.slots, last.slots ? last.late_sum_ns / last.slots : 0, last.late_max_ns, last.overruns,
                        last.spin_ns),
            fmt::format("[RT-thread] Stopped ({} nodes returning to scheduler)", chain.size())};
        sys::print_lines(end);
    }
    return chain;
}

}  // namespace tavik
