#include "scheduling/executors/compute_executor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/format.hpp"
#include "scheduling/executors/compute_pool.hpp"
#include "scheduling/executors/cycle_grid.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/load_shedder.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

void announce_overload(const NodeList& nodes, Nanos elapsed, Nanos period, const TickResult* slowest) {
    const auto background = std::count_if(nodes.begin(), nodes.end(),
                                          [](const RegisteredNode& n) { return n.order >= kBackgroundOrder; });
    const std::string suffix =
        slowest ? fmt::format(" — slowest was '{}' at {}", nodes[slowest->index].node_name(),
                              format_duration(slowest->duration))
                : std::string();
    if (background > 0) {
        sys::print_line(fmt::format("[Compute] Overload detected (cycle took {} > {}), shedding {} background nodes "
                                    "(order >= {}){}",
                                    format_duration(elapsed), format_duration(period), background, kBackgroundOrder,
                                    suffix));
    } else {
        sys::print_line(fmt::format("[Compute] Overload: cycle took {} > {}, and no node is sheddable (all below "
                                    "order {}). Every compute node is now running at this cycle's rate{}",
                                    format_duration(elapsed), format_duration(period), kBackgroundOrder, suffix));
    }
}

}  // namespace

std::unique_ptr<ComputeExecutor> ComputeExecutor::start(NodeList nodes, RunningFlag running, Nanos tick_period,
                                                        SharedMonitors monitors) {
    std::unique_ptr<ComputeExecutor> e(new ComputeExecutor());
    e->launch("tavik-compute", compute_thread_main, std::move(nodes), std::move(running), tick_period,
              std::move(monitors));
    return e;
}

NodeList compute_thread_main(NodeList list, const RunningFlag& running, Nanos period, const SharedMonitors& m,
                             LoopTime& time) {
    const RunScope run(running.get());  // the node callbacks here end this run only
    set_best_effort_class("coordinator", 0);
    // The nodes stay there for the whole run, shared with the workers: one
    // whose tick the run lets go of stays with its worker.
    auto handoff = std::make_shared<TickHandoff>(std::move(list));
    NodeList& nodes = handoff->nodes();
    ComputePool pool(handoff, m);
    if (m.verbose) {
        sys::print_line(fmt::format("[Compute] Started with {} nodes, {} persistent worker(s) + coordinator, tick period {}",
                                    nodes.size(), pool.workers(), format_duration(period)));
    }
    std::vector<size_t> due;
    std::vector<TickResult> results;
    std::vector<std::string> left;  // the nodes whose ticks the run let go of
    due.reserve(nodes.size());
    results.reserve(nodes.size());
    LoadShedder shedder;
    CycleGrid grid(time.now(), period);
    mark_thread_ready();

    while (running->load(std::memory_order_acquire)) {
        const MonoInstant cycle_start = time.now();
        // Safe-state requests in every cycle, also one in which no node is
        // due (an isolated node is due only on its probe cycle); a node that
        // failed to reach its safe state is stopped and not due.
        for (RegisteredNode& n : nodes) primitives::honor_safe_state_request(n, m);
        due.clear();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (due_for_cycle(nodes[i], cycle_start, period / 2, shedder.shedding(), running, m)) due.push_back(i);
        }
        if (due.empty()) {
            (void)grid.wait(time, *running);
            continue;
        }

        const MonoInstant dispatch_at = time.now();
        for (size_t i : due) mark_dispatched(nodes[i], dispatch_at);

        left = pool.run_cycle(due, results, running);
        std::sort(results.begin(), results.end(),
                  [](const TickResult& a, const TickResult& b) { return a.index < b.index; });
        const TickResult* slowest = nullptr;
        for (const TickResult& r : results) {
            if (!slowest || r.duration > slowest->duration) slowest = &r;
            (void)finish_pooled_tick(nodes[r.index], r, m, kComputePath, running);
        }
        if (!left.empty()) break;

        const Nanos elapsed = mono_since(cycle_start, time.now());
        // A cycle that outlasted its run (a tick that had not returned when
        // the run ended) says nothing of the load.
        if (!running->load(std::memory_order_acquire)) break;
        switch (shedder.after_cycle(elapsed, period)) {
            case LoadShedder::Announce::None: break;
            case LoadShedder::Announce::Overload: announce_overload(nodes, elapsed, period, slowest); break;
            case LoadShedder::Announce::Normalized:
                sys::print_line("[Compute] Load normalized, resuming all nodes");
                break;
        }
        (void)grid.wait(time, *running);
    }

    pool.shut_down(left.size());
    // Requests still pending (an emergency stop latched as the run ended)
    // are honoured here for every node home, the last ticks' included.
    honor_home_safe_state_requests(*handoff, m);
    NodeList back = handoff->take_home();
    if (m.verbose) sys::print_line(fmt::format("[Compute] Stopped ({} nodes returning to scheduler)", back.size()));
    return back;
}

}  // namespace tavik
