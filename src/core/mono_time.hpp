// Monotonic instants of the node model and the scheduler.
//
// Rate gates, tick durations, watchdog feeds and failure back-offs are all
// measured on the monotonic clock, never on the scheduler's Clock (which may
// be simulated or replayed). Operations that read it take the instant as an
// argument where a test must be able to choose it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavik {

using MonoInstant = std::chrono::steady_clock::time_point;

inline MonoInstant mono_now() noexcept { return std::chrono::steady_clock::now(); }

// Nanoseconds since the monotonic clock's origin.
inline uint64_t mono_ns(MonoInstant t) noexcept {
    auto n = t.time_since_epoch().count();
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}
inline uint64_t mono_now_ns() noexcept { return mono_ns(mono_now()); }

// b - a, or zero when b is earlier.
inline std::chrono::nanoseconds mono_since(MonoInstant a, MonoInstant b) noexcept {
    auto d = b - a;
    return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace tavik
