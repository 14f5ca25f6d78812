// One pass over the main-thread nodes, chosen by the dependency graph:
// without one (a dependency cycle), one node after another in execution
// order; with one, its steps in order - one after another on this thread in
// deterministic mode, else by parallel ready-dispatch. In deterministic mode
// a whole pass, by either road, advances the simulated clock one period.
#include "scheduling/run/scheduler.hpp"

namespace tavik {

bool Scheduler::execute_graph_steps(const NodeFilter& filter) {
    // A copy: an outcome may not change the graph, but the steps must not
    // move under the loop whatever the nodes do.
    const std::vector<std::vector<size_t>> steps = nodes.graph()->levels;
    for (const std::vector<size_t>& step : steps) {
        for (size_t i : step) {
            if (i < nodes.size() && execute_single_node(i, filter)) return true;
        }
    }
    return false;
}

void Scheduler::execute_nodes(const NodeFilter& filter) {
    refresh_dependency_graph();
    if (!nodes.graph()) {
        nodes.sort_by_order();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (execute_single_node(i, filter)) return;
        }
        if (settings.deterministic) run_state.clock()->advance(run_state.tick_period());
        return;
    }
    if (settings.deterministic) {
        if (!execute_graph_steps(filter)) run_state.clock()->advance(run_state.tick_period());
        return;
    }
    if (nodes.size() >= 2) {
        execute_ready_dispatch(filter);
    } else if (nodes.size() == 1) {
        (void)execute_single_node(0, filter);
    }
}

}  // namespace tavik
