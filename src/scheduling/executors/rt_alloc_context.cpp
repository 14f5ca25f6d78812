/*
 * Keeps one allocation context per thread; AllocCheckScope, only when on, sets its node name and
 * active flag on construction and clears both on destruction.
 */
#include "scheduling/executors/rt_alloc_context.hpp"

namespace tavik {

RtAllocContext& rt_alloc_context() noexcept {
    thread_local RtAllocContext ctx;
    return ctx;
}

AllocCheckScope::AllocCheckScope(std::string_view node, bool on) : on_(on) {
    if (!on_) return;
    RtAllocContext& a = rt_alloc_context();
    a.node_name.assign(node);
    a.active = true;
}

AllocCheckScope::~AllocCheckScope() {
    if (!on_) return;
    RtAllocContext& a = rt_alloc_context();
    a.active = false;
    a.node_name.clear();
}

}  // namespace tavik
