// Wall-clock time since the UNIX epoch in the units the run's files use.
// A clock set before 1970 reads 0 rather than a negative or wrapped value.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavik {

// Nanoseconds since the epoch, 0 before it.
inline uint64_t unix_time_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Whole microseconds since the epoch, 0 before it.
inline uint64_t unix_time_us() { return unix_time_ns() / 1000; }

// Whole seconds since the epoch, 0 before it.
inline uint64_t unix_time_secs() { return unix_time_ns() / 1'000'000'000; }

}  // namespace tavik
