/*
 * Builds the per-cycle tick order of a scheduler's nodes. build() asks the registry which topics
 * each node published and subscribed since a registration number. If there are none,
 * from_order_tiers chains the distinct order keys into steps. Otherwise each subscriber becomes a
 * dependent of every publisher of its topics, and sort_into_steps peels off layers of nodes with
 * no unplaced predecessors. unordered_rt_edges reads the finished graph.
 */
#include "scheduling/run/dependency_graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "topic/node_registry.hpp"

namespace tavik {

namespace {

// Parallel topological sort: each step is every remaining node whose
// predecessors all sit in earlier steps, by `order` then index.
Result<DependencyGraph, DependencyGraphError> sort_into_steps(DependencyGraph g,
                                                              const std::vector<RegisteredNode>& nodes) {
    const size_t n = g.node_count();
    // A copy: the graph keeps its true in-degrees while this one drains as predecessors are
    // placed.
    std::vector<uint64_t> working = g.in_degree;
    std::vector<bool> remaining(n, true);
    size_t placed = 0;
    for (;;) {
        std::vector<size_t> ready;
        for (size_t i = 0; i < n; ++i) {
            if (remaining[i] && working[i] == 0) ready.push_back(i);
        }
        // No ready node means either every node is placed or the rest wait on a cycle.
        if (ready.empty()) break;
        // Equal keys keep index order: orders {2,1,1} for indices 0,1,2 give the step [1,2,0].
        std::stable_sort(ready.begin(), ready.end(),
                         [&](size_t a, size_t b) { return nodes[a].order < nodes[b].order; });
        for (size_t i : ready) {
            remaining[i] = false;
            // Decrements come only after the step is chosen, so a node freed here lands in the
            // next step.
            for (size_t d : g.dependents[i]) working[d] -= 1;
        }
        placed += ready.size();
        g.levels.push_back(std::move(ready));
    }
    // Every unplaced node is reported in ascending index order, including nodes that only sit
    // downstream of a cycle.
    if (placed < n) {
        DependencyGraphError e;
        for (size_t i = 0; i < n; ++i) {
            if (remaining[i]) e.remaining.push_back(i);
        }
        return err(std::move(e));
    }
    // Set only on this path, so unordered_rt_edges ignores order-tier graphs.
    g.from_topics = true;
    return g;
}

// Example: orders {5,1,5} give keys [1,5] and steps [1],[0,2]; node 1 lists 0 and 2 as dependents,
// and each of those has in-degree 1.
DependencyGraph from_order_tiers(const std::vector<RegisteredNode>& nodes) {
    std::vector<uint32_t> keys;
    keys.reserve(nodes.size());
    for (const RegisteredNode& n : nodes) keys.push_back(n.order);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    DependencyGraph g;
    g.dependents.resize(nodes.size());
    g.in_degree.assign(nodes.size(), 0);
    for (uint32_t key : keys) {
        std::vector<size_t> step;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].order == key) step.push_back(i);
        }
        if (!g.levels.empty()) {
            const std::vector<size_t>& previous = g.levels.back();
            // Every node of a step depends on each node of the step before, so in_degree equals
            // the previous step's size.
            for (size_t p : previous) g.dependents[p] = step;
            for (size_t s : step) g.in_degree[s] = previous.size();
        }
        g.levels.push_back(std::move(step));
    }
    return g;
}

}  // namespace

std::string DependencyGraphError::to_string() const {
    return fmt::format(
        "Dependency cycle detected involving node indices: [{}]. Check that your nodes don't have mutual topic "
        "dependencies.",
        fmt::join(remaining, ", "));
}

Result<DependencyGraph, DependencyGraphError> DependencyGraph::build(const std::vector<RegisteredNode>& nodes,
                                                                    uint64_t since) {
    // No nodes: an empty graph with no steps.
    if (nodes.empty()) return DependencyGraph{};
    const TopicNodeRegistry& registry = global_topic_node_registry();

    std::map<std::string, std::vector<size_t>, std::less<>> publishers;
    std::vector<std::vector<TopicMetadata>> subscriptions(nodes.size());
    bool any_topic = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (const TopicMetadata& t : registry.publishers_for_node(nodes[i].node_name(), since)) {
            // A topic with several publishers makes each of them a predecessor of its subscribers.
            publishers[t.topic_name].push_back(i);
            any_topic = true;
        }
        subscriptions[i] = registry.subscribers_for_node(nodes[i].node_name(), since);
        if (!subscriptions[i].empty()) any_topic = true;
    }
    // No node used any topic, so the graph falls back to order keys, which cannot fail.
    if (!any_topic) return from_order_tiers(nodes);

    DependencyGraph g;
    g.dependents.resize(nodes.size());
    g.in_degree.assign(nodes.size(), 0);
    for (size_t s = 0; s < nodes.size(); ++s) {
        for (const TopicMetadata& t : subscriptions[s]) {
            auto it = publishers.find(t.topic_name);
            if (it == publishers.end()) continue;
            for (size_t p : it->second) {
                std::vector<size_t>& deps = g.dependents[p];
                // Skips a node fed by its own topic and repeated edges, such as one edge reached
                // through two topics, so in_degree counts distinct predecessors.
                if (p == s || std::find(deps.begin(), deps.end(), s) != deps.end()) continue;
                deps.push_back(s);
                g.in_degree[s] += 1;
            }
        }
    }
    return sort_into_steps(std::move(g), nodes);
}

std::vector<std::pair<std::string, std::string>> unordered_rt_edges(const std::vector<RegisteredNode>& nodes,
                                                                    const DependencyGraph* graph) {
    std::vector<std::pair<std::string, std::string>> edges;
    // Otherwise the graph's indices may not name these nodes.
    if (!graph || !graph->from_topics || graph->node_count() != nodes.size()) return edges;
    const auto is_rt = [&](size_t i) { return nodes[i].execution_class.is(ExecutionClass::Kind::Rt); };
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!is_rt(i)) continue;
        for (size_t d : graph->dependents[i]) {
            if (d < nodes.size() && is_rt(d)) edges.emplace_back(nodes[i].node_name(), nodes[d].node_name());
        }
    }
    return edges;
}

}  // namespace tavik
