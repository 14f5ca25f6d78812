// The allocation context of a real-time tick: set around the ticks of nodes
// that asked for allocation checking (after their first tick), for an
// allocation checker to read. Thread-local.
#pragma once

#include <string>

namespace tavik {

struct RtAllocContext {
    std::string node_name;  // RT_NODE_NAME; empty outside such a tick
    bool active = false;    // RT_ALLOC_CONTEXT
};

RtAllocContext& rt_alloc_context() noexcept;

}  // namespace tavik
