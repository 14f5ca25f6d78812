/*
 * The test hook that pause_point calls, null until a test stores one.
 */
#include "memory/pause_points.hpp"

namespace tavik {

std::atomic<PoolStepHook> pool_step_hook{nullptr};

}  // namespace tavik
