/*
 * Reads the real-time clock for message stamps and whole seconds; the strict stamp refuses a
 * pre-epoch reading by raising the panic, which goes through raise_internal.
 */
#include "python/messages/msg_clock.hpp"
#include "python/kit/kit.hpp"

#include <ctime>

namespace tavik::py {

PyObject* raise_panic(const char* text) { return raise_internal(text); }

std::optional<std::uint64_t> epoch_ns(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0 || nanoseconds < 0) return std::nullopt;
    // Example: seconds 2 and nanoseconds 500 give 2000000500.
    return static_cast<std::uint64_t>(seconds) * 1'000'000'000u + static_cast<std::uint64_t>(nanoseconds);
}

bool stamp_now_strict(std::uint64_t* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    auto now = epoch_ns(ts.tv_sec, ts.tv_nsec);
    if (!now) {
        raise_panic("system clock before UNIX epoch");
        return false;
    }
    *out = *now;
    return true;
}

std::uint64_t unix_seconds_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A negative tv_sec, a pre-epoch clock, reads as 0.
    return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace tavik::py
