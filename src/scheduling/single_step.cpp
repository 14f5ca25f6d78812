// tick_once: exactly one scheduler cycle on the caller's thread, every node
// of every class ticked here in execution order, without the loop's start,
// executors, pacing or run end.
#include "scheduling/node_groups.hpp"
#include "scheduling/scheduler.hpp"

namespace tavik {

TResult<> Scheduler::tick_once() {
    finalize_and_init();
    TAVIK_TRY_VOID(check_refusals());
    process_control_commands();
    cycle_start = now();
    reinit_pending_nodes();
    if (nodes.size() >= 2) sort_by_order(nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (execute_single_node(i, std::nullopt)) return err(TavikError::internal("Fatal node failure during tick_once"));
    }
    if (deterministic) clock->advance(tick_period);
    first_cycle_done = true;
    if (check_safety_monitors()) return err(TavikError::internal("Emergency stop triggered during tick_once"));
    if (recording) {
        std::vector<std::string> order;
        order.reserve(nodes.size());
        for (const RegisteredNode& n : nodes) order.push_back(n.node_name());
        recording->append_execution_order(std::move(order));
    }
    advance_tick();
    return {};
}

}  // namespace tavik
