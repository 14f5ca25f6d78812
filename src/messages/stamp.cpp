/*
 * Converts real-time clock readings into nanosecond record stamps.
 */
#include "messages/stamp.hpp"

#include <ctime>

namespace tavik::msg {

uint64_t stamp_from(int64_t seconds, int64_t nanoseconds) noexcept {
    // A negative part gives 0 instead of wrapping.
    if (seconds < 0 || nanoseconds < 0) return 0;
    // Seconds 2 and nanoseconds 5 give 2000000005.
    return static_cast<uint64_t>(seconds) * 1'000'000'000u + static_cast<uint64_t>(nanoseconds);
}

uint64_t stamp_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return stamp_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace tavik::msg
