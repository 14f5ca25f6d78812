// The scheduler's dependency graph: built by the node table at run
// preparation and loop start, and built again whenever the table finds it
// stale (topics register on a node's first send or receive, usually inside
// its first ticks); the scheduler announces it once per run. A
// deterministic scheduler reads only what its own nodes registered.
#include <fmt/format.h>

#include <string>

#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik {

void Scheduler::build_dependency_graph_inner(bool announce) {
    if (auto built = nodes.build_graph(registry_view()); !built.ok()) {
        // The cause is whole sentences: the next one follows its full stop.
        std::string cause = built.error().to_string();
        if (!cause.empty() && cause.back() == '.') cause.pop_back();
        sys::print_line(fmt::format("WARNING: Dependency graph error: {}. Falling back to sequential.", cause));
        return;
    }
    const DependencyGraph& g = *nodes.graph();
    // One line per run: the graph built at loop start is announced; builds
    // later in the run (topics registered by the first ticks) are not.
    if (announce && settings.verbose && nodes.claim_graph_announcement()) {
        const char* mode = settings.deterministic ? "deterministic" : "ready-dispatch";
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
}

RegistryView Scheduler::registry_view() const {
    // A deterministic program's graph comes from what its own nodes did, so
    // that it runs the same whatever ran before it in the process.
    return settings.deterministic ? RegistryView::SinceMade : RegistryView::Whole;
}

void Scheduler::refresh_dependency_graph() {
    if (nodes.graph_stale(registry_view())) build_dependency_graph_inner(true);
}

void Scheduler::warn_unordered_rt_edges(const NodeFilter& filter) const {
    for (const auto& [a, b] : unordered_rt_edges(nodes.list(), nodes.graph())) {
        // A node the run's filter keeps out is on no real-time thread.
        if (!passes_filter(filter, a) || !passes_filter(filter, b)) continue;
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
