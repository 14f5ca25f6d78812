/*
 * Each node is moved into the vector that matches its execution class kind, so every group keeps
 * the nodes' incoming order. A vector is sorted by `order` only when it is found out of order.
 */
#include "scheduling/executors/node_groups.hpp"

#include <algorithm>

namespace tavik {

NodeGroups group_nodes_by_class(std::vector<RegisteredNode> nodes) {
    NodeGroups g;
    for (RegisteredNode& n : nodes) {
        switch (n.execution_class.kind()) {
            case ExecutionClass::Kind::Rt: g.rt.push_back(std::move(n)); break;
            case ExecutionClass::Kind::Compute: g.compute.push_back(std::move(n)); break;
            case ExecutionClass::Kind::Event: g.event.push_back(std::move(n)); break;
            case ExecutionClass::Kind::AsyncIo: g.async_io.push_back(std::move(n)); break;
            case ExecutionClass::Kind::BestEffort: g.best_effort.push_back(std::move(n)); break;
        }
    }
    return g;
}

bool sort_by_order(std::vector<RegisteredNode>& nodes) {
    auto by_order = [](const RegisteredNode& a, const RegisteredNode& b) { return a.order < b.order; };
    // Called every cycle; the list is almost always in order already.
    if (std::is_sorted(nodes.begin(), nodes.end(), by_order)) return false;
    // A stable sort keeps nodes with equal order in their current relative order, so ties never
    // reshuffle from one cycle to the next.
    std::stable_sort(nodes.begin(), nodes.end(), by_order);
    return true;
}

}  // namespace tavik
