// LoopTime: the monotonic time a scheduler reads (rate gates, tick
// durations, deadlines, back-offs, pacing) and the absolute sleep that paces
// its loop. The system one reads CLOCK_MONOTONIC and sleeps with
// clock_nanosleep; tests hand in a simulated one, on which sleeping moves the
// time forward.
#pragma once

#include <memory>

#include "core/mono_time.hpp"

namespace tavik {

class LoopTime {
public:
    virtual ~LoopTime() = default;
    virtual MonoInstant now() const = 0;
    // Returns at `deadline` or later (at once when it has passed).
    virtual void sleep_until(MonoInstant deadline) = 0;

    static std::shared_ptr<LoopTime> system();
};

}  // namespace tavik
