// LoopTime: the monotonic time a scheduler reads (rate gates, tick
// durations, deadlines, back-offs, pacing) and the absolute sleep that paces
// its loop and the cycles of its compute and async-I/O executors. The system
// one reads CLOCK_MONOTONIC and sleeps with clock_nanosleep, or on the run's
// flag where a stop must end the sleep; tests hand in a simulated one, on
// which sleeping moves the time forward.
#pragma once

#include <memory>

#include "core/mono_time.hpp"
#include "core/run_flag.hpp"

namespace tavik {

class LoopTime {
public:
    virtual ~LoopTime() = default;
    virtual MonoInstant now() const = 0;
    // Returns at `deadline` or later (at once when it has passed).
    virtual void sleep_until(MonoInstant deadline) = 0;
    // The same, but returns as soon as `running` is cleared (at once when it
    // is clear already); whether `running` is still set. By default: no
    // sleep when cleared, else sleep_until.
    virtual bool sleep_while_running(MonoInstant deadline, const RunFlag& running);

    static std::shared_ptr<LoopTime> system();
};

}  // namespace tavik
