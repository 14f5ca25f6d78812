/*
 * Supplies the real-clock LoopTime: steady_clock for now, absolute clock_nanosleep for sleeps, and
 * the run flag's own wait for sleeps a stop must end. The base sleep_while_running checks the
 * flag, sleeps the whole span, then checks again. system hands out one shared instance per
 * process.
 */
#include "core/loop_time.hpp"

#include <time.h>

#include <cerrno>

#include "sys/process_wide.hpp"

namespace tavik {

namespace {

class SystemLoopTime final : public LoopTime {
public:
    MonoInstant now() const override { return mono_now(); }
    void sleep_until(MonoInstant deadline) override {
        const auto ns = deadline.time_since_epoch().count();
        // An instant at or before the clock's origin has already passed; this also keeps the
        // seconds and nanoseconds split below free of negative parts.
        if (ns <= 0) return;
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // steady_clock is CLOCK_MONOTONIC; an interrupted sleep resumes.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    bool sleep_while_running(MonoInstant deadline, const RunFlag& running) override {
        return running.sleep_until(deadline);
    }
};

}  // namespace

bool LoopTime::sleep_while_running(MonoInstant deadline, const RunFlag& running) {
    // The acquire loads pair with the store that clears the flag.
    if (!running.load(std::memory_order_acquire)) return false;
    sleep_until(deadline);
    return running.load(std::memory_order_acquire);
}

std::shared_ptr<LoopTime> LoopTime::system() {
    struct System {
        std::shared_ptr<LoopTime> instance = std::make_shared<SystemLoopTime>();
    };
    static constinit sys::ProcessWide<System> made;
    return made.get().instance;
}

}  // namespace tavik
