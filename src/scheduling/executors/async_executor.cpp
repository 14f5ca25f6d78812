#include "scheduling/executors/async_executor.hpp"

#include <fmt/format.h>

#include <future>

#include "core/format.hpp"
#include "scheduling/executors/blocking_pool.hpp"
#include "scheduling/executors/cycle_grid.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

constexpr TickPath kAsyncPath{"[AsyncIO]", false};

}  // namespace

std::unique_ptr<AsyncExecutor> AsyncExecutor::start(NodeList nodes, RunningFlag running, Nanos tick_period,
                                                    SharedMonitors monitors) {
    std::unique_ptr<AsyncExecutor> e(new AsyncExecutor());
    e->launch("tavik-async-io", async_thread_main, std::move(nodes), std::move(running), tick_period,
              std::move(monitors));
    return e;
}

NodeList async_thread_main(NodeList nodes, const RunningFlag& running, Nanos period, const SharedMonitors& m,
                           LoopTime& time) {
    const RunScope run(running.get());  // the node callbacks here end this run only
    if (m.verbose) {
        sys::print_line(
            fmt::format("[AsyncIO] Started with {} nodes, tick period {}", nodes.size(), format_duration(period)));
    }
    BlockingPool pool("tavik-aio-pool");
    std::vector<size_t> due;
    std::vector<std::future<TickResult>> tasks;
    std::vector<TickResult> results;
    CycleGrid grid(time.now(), period);
    mark_thread_ready();

    while (running->load(std::memory_order_relaxed)) {
        const MonoInstant cycle_start = time.now();
        for (RegisteredNode& n : nodes) primitives::honor_safe_state_request(n, m);
        due.clear();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (due_for_cycle(nodes[i], cycle_start, period / 2, false, running, m)) due.push_back(i);
        }
        if (!due.empty()) {
            const MonoInstant dispatch_at = time.now();
            for (size_t i : due) {
                RegisteredNode& n = nodes[i];
                mark_dispatched(n, dispatch_at);
                if (n.recorder) n.recorder->begin_tick(scheduler_tick(m));
            }
            tasks.clear();
            for (size_t i : due) {
                auto result = std::make_shared<std::promise<TickResult>>();
                auto value = std::make_shared<TickResult>();
                std::future<TickResult> future = result->get_future();
                // The result is published once the pool thread is free, so
                // the next cycle's tasks find it free.
                if (pool.submit([i, &node = nodes[i], &m, value] {
                        *value = run_job(i, node, m, false, TickStep::SincePrevious);
                    },
                                [result, value] { result->set_value(std::move(*value)); })) {
                    tasks.push_back(std::move(future));
                } else {
                    sys::print_line(fmt::format("[AsyncIO] Blocking task for '{}' could not start: no thread could "
                                                "be created",
                                                nodes[i].node_name()));
                }
            }
            results.clear();
            for (auto& f : tasks) {
                try {
                    results.push_back(f.get());
                } catch (const std::exception& e) {
                    sys::print_line(fmt::format("[AsyncIO] Blocking task panicked: {}", e.what()));
                }
            }
            for (const TickResult& r : results) (void)finish_pooled_tick(nodes[r.index], r, m, kAsyncPath, running);
        }
        (void)grid.wait(time, *running);
    }

    primitives::honor_final_safe_state_requests(nodes, m);
    if (m.verbose) sys::print_line(fmt::format("[AsyncIO] Stopped ({} nodes returning to scheduler)", nodes.size()));
    return nodes;
}

}  // namespace tavik
