// Time stamps of catalogue records: nanoseconds since the UNIX epoch on the
// real-time clock, 0 when the clock reads before the epoch.
#pragma once

#include <cstdint>

namespace tavik::msg {

// The current time as a record time stamp (one clock reading per call).
uint64_t stamp_now() noexcept;

// A real-time clock reading (seconds and nanoseconds since the epoch, seconds
// negative before it) as a record time stamp.
uint64_t stamp_from(int64_t seconds, int64_t nanoseconds) noexcept;

}  // namespace tavik::msg
