// Monotonic milliseconds: CLOCK_MONOTONIC as seconds x 1000 + ns / 1e6.
// Every time stamp and lease deadline in a topic header uses it, so the
// processes of one machine compare them directly.
#pragma once

#include <time.h>

#include <cstdint>

namespace tavik {

inline uint64_t monotonic_ms() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace tavik
