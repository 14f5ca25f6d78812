// Time messages: the state of a time source (Clock) and a reading of an
// external reference clock (TimeReference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messages/record.hpp"

namespace tavik::msg {

// Not the scheduler's clock: a plain record describing a time source.
struct Clock {
    static constexpr uint8_t kWallClock = 0;
    static constexpr uint8_t kSimulation = 1;
    static constexpr uint8_t kReplay = 2;

    uint64_t clock_ns{};
    uint64_t realtime_ns{};
    double sim_speed{};
    uint8_t paused{};  // flag
    uint8_t source{};  // 0 wall clock, 1 simulation, 2 replay
    uint8_t _pad[6]{};  // reserved, zero
    uint64_t timestamp_ns{};

    // A wall-clock source: one reading of the current time in clock_ns,
    // realtime_ns and timestamp_ns; speed 1.0, running.
    static Clock wall_clock();

    TAVIK_RECORD(Clock)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(clock_ns), TAVIK_FIELD(realtime_ns), TAVIK_FIELD(sim_speed),
                          TAVIK_FIELD(paused),   TAVIK_FIELD(source),      TAVIK_FIELD(_pad),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct TimeReference {
    uint64_t time_ref_ns{};
    uint8_t source[32]{};  // text field: "gps", "ntp", "ptp", ...
    int64_t offset_ns{};   // local time minus reference time
    uint64_t timestamp_ns{};

    // The source name by the strict reading: empty when not valid UTF-8.
    std::string_view source_name() const noexcept;

    TAVIK_RECORD(TimeReference)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(time_ref_ns), TAVIK_FIELD(source), TAVIK_FIELD(offset_ns),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

static_assert(offsetof(Clock, realtime_ns) == 8 && offsetof(Clock, sim_speed) == 16 && offsetof(Clock, paused) == 24 &&
              offsetof(Clock, source) == 25 && offsetof(Clock, _pad) == 26 && offsetof(Clock, timestamp_ns) == 32);
static_assert(offsetof(TimeReference, source) == 8 && offsetof(TimeReference, offset_ns) == 40 &&
              offsetof(TimeReference, timestamp_ns) == 48);

}  // namespace tavik::msg
