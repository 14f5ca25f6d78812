/*
 * Keeps one optional NodeLogContext per thread, created by the first set_node_context. A clear
 * drops only the tick start, so between ticks current_node_name reports "unknown" while the stored
 * name remains.
 */
#include "core/node_context.hpp"

namespace tavik {

namespace {
thread_local std::optional<NodeLogContext> t_context;
}  // namespace

void set_node_context(std::string_view node_name, uint64_t tick_number) {
    if (!t_context) t_context.emplace();
    t_context->node_name.assign(node_name);  // reuses the previous buffer
    t_context->tick_start = std::chrono::steady_clock::now();
    t_context->tick_number = tick_number;
}

void clear_node_tick() {
    if (t_context) t_context->tick_start.reset();
}

const NodeLogContext* node_context() { return t_context ? &*t_context : nullptr; }

std::string current_node_name() {
    return t_context && t_context->active() ? t_context->node_name : std::string("unknown");
}

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    // A start later than now yields 0 instead of a huge value after the unsigned cast.
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace tavik
