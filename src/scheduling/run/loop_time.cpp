/*
 * Provides the process-wide system LoopTime, which reads the monotonic clock and sleeps to
 * absolute deadlines.
 */
#include "scheduling/run/loop_time.hpp"

#include <time.h>

#include <cerrno>

namespace tavik {

namespace {

class SystemLoopTime final : public LoopTime {
public:
    MonoInstant now() const override { return mono_now(); }
    void sleep_until(MonoInstant deadline) override {
        const auto ns = deadline.time_since_epoch().count();
        // A deadline at or before the clock's epoch has already passed, so there is no sleep.
        if (ns <= 0) return;
        // Splits the nanosecond count into seconds and a remainder: 2,500,000,000 ns becomes 2 s
        // and 500,000,000 ns.
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // steady_clock is CLOCK_MONOTONIC; an interrupted sleep resumes.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

}  // namespace

std::shared_ptr<LoopTime> LoopTime::system() {
    static const std::shared_ptr<LoopTime> instance = std::make_shared<SystemLoopTime>();
    return instance;
}

}  // namespace tavik
