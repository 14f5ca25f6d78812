#include "scheduling/executors/async_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/format.hpp"
#include "scheduling/executors/blocking_pool.hpp"
#include "scheduling/executors/cycle_grid.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/tick_handoff.hpp"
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

NodeList async_thread_main(NodeList list, const RunningFlag& running, Nanos period, const SharedMonitors& m,
                           LoopTime& time) {
    const RunScope run(running.get());  // the node callbacks here end this run only
    if (m.verbose) {
        sys::print_line(
            fmt::format("[AsyncIO] Started with {} nodes, tick period {}", list.size(), format_duration(period)));
    }
    // The nodes and the monitors stay there for the whole run, shared with
    // the pool's threads: a node whose tick the run lets go of stays with its
    // thread, which may outlive this one.
    auto handoff = std::make_shared<TickHandoff>(std::move(list));
    auto shared = std::make_shared<const SharedMonitors>(m);
    NodeList& nodes = handoff->nodes();
    std::vector<size_t> due;
    std::vector<TickResult> results;
    std::vector<std::string> left;  // the nodes whose ticks the run let go of
    {
        BlockingPool pool("tavik-aio-pool");
        const MonoInstant started = time.now();
        CycleGrid grid(started, period);
        // A node with a rate ticks at once when the run starts, and then on
        // its own grid from there.
        for (RegisteredNode& n : nodes) {
            if (n.rate_hz) n.rate_grid.due_from(started.time_since_epoch(), *n.rate_hz);
        }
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
                results.clear();
                for (size_t i : due) {
                    mark_dispatched(nodes[i], dispatch_at);
                    handoff->hand_out(i);
                    // The result is given back once the pool thread is free,
                    // so the next cycle's tasks find it free.
                    auto result = std::make_shared<std::optional<TickResult>>();
                    if (pool.submit([handoff, shared, i, result] { *result = run_handed_out(*handoff, i, *shared); },
                                    [handoff, shared, result] {
                                        if (*result) hand_back(*handoff, **result, *shared, kAsyncPath, "[Async I/O]");
                                    })) {
                        continue;
                    }
                    (void)handoff->recall(i);
                    sys::print_line(fmt::format("[AsyncIO] Blocking task for '{}' could not start: no thread could "
                                                "be created",
                                                nodes[i].node_name()));
                }
                left = collect_handed_out(*handoff, results, running, m, "[AsyncIO]");
                std::sort(results.begin(), results.end(),
                          [](const TickResult& a, const TickResult& b) { return a.index < b.index; });
                for (const TickResult& r : results) {
                    (void)finish_pooled_tick(nodes[r.index], r, m, kAsyncPath, running);
                }
                if (!left.empty()) break;
            }
            (void)grid.wait(time, *running);
        }
    }  // the pool's idle threads end; one still in a tick gives its node back itself

    // Requests still pending (an emergency stop latched as the run ended)
    // are honoured here for every node home, the last ticks' included.
    honor_home_safe_state_requests(*handoff, m);
    NodeList back = handoff->take_home();
    if (m.verbose) sys::print_line(fmt::format("[AsyncIO] Stopped ({} nodes returning to scheduler)", back.size()));
    return back;
}

}  // namespace tavik
