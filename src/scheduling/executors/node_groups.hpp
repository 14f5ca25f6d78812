// The split of a scheduler's nodes by execution class at loop start: each
// group keeps the relative order the nodes had.
#pragma once

#include <vector>

#include "scheduling/executors/registered_node.hpp"

namespace tavik {

struct NodeGroups {
    std::vector<RegisteredNode> rt;
    std::vector<RegisteredNode> compute;
    std::vector<RegisteredNode> event;
    std::vector<RegisteredNode> async_io;
    std::vector<RegisteredNode> best_effort;
};

NodeGroups group_nodes_by_class(std::vector<RegisteredNode> nodes);

// Stable sort by ascending `order`: the one execution order of every place
// that orders nodes. True when a node moved.
bool sort_by_order(std::vector<RegisteredNode>& nodes);

}  // namespace tavik
