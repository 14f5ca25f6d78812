// The allocation context of a real-time tick: set around the ticks of nodes
// that asked for allocation checking (after their first tick), for an
// allocation checker to read. Thread-local.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

struct RtAllocContext {
    std::string node_name;  // RT_NODE_NAME; empty outside such a tick
    bool active = false;    // RT_ALLOC_CONTEXT
};

RtAllocContext& rt_alloc_context() noexcept;

// The allocation context of a checked tick of `node` while alive, when `on`
// (else nothing).
class AllocCheckScope {
public:
    AllocCheckScope(std::string_view node, bool on);
    AllocCheckScope(const AllocCheckScope&) = delete;
    AllocCheckScope& operator=(const AllocCheckScope&) = delete;
    ~AllocCheckScope();

private:
    bool on_;
};

}  // namespace tavik
