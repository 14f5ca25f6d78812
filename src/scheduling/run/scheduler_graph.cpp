// The scheduler's dependency graph: built over its node list at run
// preparation and loop start, and built again whenever the node-to-topic
// registry has changed since the graph was built (topics register on a
// node's first send or receive, usually inside its first ticks) or the node
// list no longer matches it.
#include <fmt/format.h>

#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

void Scheduler::build_dependency_graph_inner(bool announce) {
    // Read before building: a registration made while the graph is being
    // built changes the counter again, and the next refresh picks it up.
    registry_generation = global_topic_node_registry().change_counter();
    auto built = DependencyGraph::build(nodes);
    if (!built.ok()) {
        sys::print_line(
            fmt::format("WARNING: Dependency graph error: {}. Falling back to sequential.", built.error().to_string()));
        graph.reset();
        return;
    }
    DependencyGraph& g = built.value();
    // One line per run: the graph built at loop start is announced; builds
    // later in the run (topics registered by the first ticks) are not.
    if (announce && !graph_announced) {
        graph_announced = true;
        const char* mode = deterministic ? "deterministic" : "ready-dispatch";
        if (g.levels.empty()) {
            sys::print_line("Dependency graph: no main-thread nodes (all nodes run on executors)");
        } else if (g.from_topics) {
            sys::print_line(fmt::format("Dependency graph ({} mode): {} nodes, {} steps from topic metadata", mode,
                                        g.node_count(), g.levels.size()));
        } else {
            sys::print_line(fmt::format("Dependency graph ({} mode): {} steps from .order() tiers (no topic metadata yet)",
                                        mode, g.levels.size()));
        }
    }
    graph = std::move(g);
}

void Scheduler::refresh_dependency_graph() {
    const bool registry_changed = global_topic_node_registry().change_counter() != registry_generation;
    const bool list_changed = graph && graph->node_count() != nodes.size();
    if (registry_changed || list_changed) build_dependency_graph_inner(true);
}

void Scheduler::warn_unordered_rt_edges() const {
    for (const auto& [a, b] : unordered_rt_edges(nodes, graph ? &*graph : nullptr)) {
        sys::print_line(fmt::format(
            "[SCHEDULER] '{0}' -> '{1}': both are real-time nodes, and the RT executor does not order RT nodes against "
            "each other. '{1}' will read the value '{0}' published on its PREVIOUS tick, at a phase offset fixed at "
            "thread start.",
            a, b));
        sys::print_line(
            "  To sequence them: put both in one node, or drive the chain yourself with tick_once(). To keep them "
            "independent, treat the input as one cycle old — which for a state estimate feeding a controller is a real "
            "torque error.");
    }
}

}  // namespace tavik
