// CycleGrid: the absolute grid the compute and async-I/O executors start
// their cycles on - one period apart on the executor's LoopTime, as the
// scheduler's own loop paces itself - so that neither the time a cycle takes
// nor the lateness of each wake adds up. A cycle that ends a whole period or
// more behind starts the grid again one period after now instead of running
// the missed cycles back to back. A stop ends the wait at once.
#pragma once

#include <chrono>

#include "core/loop_time.hpp"
#include "core/mono_time.hpp"
#include "core/run_flag.hpp"

namespace tavik {

class CycleGrid {
public:
    using Nanos = std::chrono::nanoseconds;

    // The first slot is one `period` (at least 1 ns) after `start`.
    CycleGrid(MonoInstant start, Nanos period) noexcept;

    // Sleeps on `time` until the next slot (at once when it has passed) or
    // until `running` is cleared; whether `running` is still set.
    bool wait(LoopTime& time, const RunFlag& running);

    MonoInstant next() const noexcept { return next_; }

private:
    Nanos period_;
    MonoInstant next_;
};

}  // namespace tavik
