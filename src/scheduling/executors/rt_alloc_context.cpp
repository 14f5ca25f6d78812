#include "scheduling/executors/rt_alloc_context.hpp"

namespace tavik {

RtAllocContext& rt_alloc_context() noexcept {
    thread_local RtAllocContext ctx;
    return ctx;
}

}  // namespace tavik
