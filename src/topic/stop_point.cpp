/*
 * Defines the stop hook that every stop_point loads and calls; relaxed ordering suffices since
 * only tests install it.
 */
#include "topic/stop_point.hpp"

namespace tavik {

std::atomic<StopHook> g_stop_hook{nullptr};

void set_stop_hook(StopHook hook) noexcept { g_stop_hook.store(hook, std::memory_order_relaxed); }

}  // namespace tavik
