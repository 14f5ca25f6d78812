// DependencyGraph: the order in which a scheduler's main-thread nodes tick
// within a cycle.
//
// A node that subscribes to a topic ticks after the nodes that publish it;
// nodes without a path between them may tick at the same time. The graph is
// derived from the process-wide node-to-topic registry (who published and
// subscribed what) and, before any node has used a topic, from the nodes'
// `order` keys (each distinct key is one step, lower keys first). Within a
// step the nodes stand in `order`, then list order: a pass that ticks a step
// one node after another honours `order` where the topics leave the choice.
// Node indices are positions in the node list the graph was built over.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/executors/registered_node.hpp"
#include "sys/result.hpp"

namespace tavik {

// The nodes a topological sort could not place: they depend on each other.
struct DependencyGraphError {
    std::vector<size_t> remaining;  // ascending

    // "Dependency cycle detected involving node indices: [0, 1]. Check that
    // your nodes don't have mutual topic dependencies."
    std::string to_string() const;
};

struct DependencyGraph {
    std::vector<std::vector<size_t>> levels;      // steps in execution order, each by `order` then index
    std::vector<std::vector<size_t>> dependents;  // per node: the nodes that depend on it
    std::vector<uint64_t> in_degree;              // per node: entries naming it in `dependents`
    bool from_topics = false;                     // false: built from `order` tiers

    // The number of nodes the graph was built over.
    size_t node_count() const noexcept { return dependents.size(); }

    // Builds the graph over `nodes`: from the registry's topics when any node
    // published or subscribed one, else from the nodes' `order` tiers (which
    // cannot fail). A cycle between topic users is an error. Only what was
    // registered after registration number `since` counts (0: everything).
    static Result<DependencyGraph, DependencyGraphError> build(const std::vector<RegisteredNode>& nodes,
                                                               uint64_t since = 0);
};

// (publisher, subscriber) names of the data edges between two real-time
// nodes: the real-time executor runs each on its own thread, so such an edge
// is not ordered within a cycle. Empty unless `graph` was built from topics
// over exactly these nodes.
std::vector<std::pair<std::string, std::string>> unordered_rt_edges(const std::vector<RegisteredNode>& nodes,
                                                                    const DependencyGraph* graph);

}  // namespace tavik
