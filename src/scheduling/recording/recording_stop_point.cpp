/*
 * Holds the hook that recording_stop_point loads; set_recording_stop_hook stores it with relaxed
 * ordering, and storing null clears it.
 */
#include "scheduling/recording/recording_stop_point.hpp"

namespace tavik {

std::atomic<RecordingStopHook> g_recording_stop_hook{nullptr};

void set_recording_stop_hook(RecordingStopHook hook) noexcept { g_recording_stop_hook.store(hook, std::memory_order_relaxed); }

}  // namespace tavik
