/*
 * Keeps the next wake slot one period ahead of the last, re-anchoring on now when a whole period
 * slips.
 */
#include "scheduling/executors/cycle_grid.hpp"

#include <algorithm>

namespace tavik {

// next_ uses the clamped period_, declared before it, so a zero period puts the first slot at
// start + 1 ns.
CycleGrid::CycleGrid(MonoInstant start, Nanos period) noexcept
    : period_(std::max(period, Nanos(1))), next_(start + period_) {}

bool CycleGrid::wait(LoopTime& time, const RunFlag& running) {
    const MonoInstant slot = next_;
    const MonoInstant now = time.now();
    next_ = slot + period_;
    if (next_ <= now) next_ = now + period_;  // a whole period lost
    return time.sleep_while_running(slot, running);
}

}  // namespace tavik
