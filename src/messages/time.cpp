/*
 * Builds a wall-clock Clock from one stamp reading, and reads TimeReference's source text
 * strictly, giving an empty view when it is invalid.
 */
#include "messages/time.hpp"

#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(Clock)
TAVIK_DEFINE_RECORD_OPS(TimeReference)

Clock Clock::wall_clock() {
    // One reading, so clock_ns, realtime_ns and timestamp_ns are equal.
    const uint64_t now = stamp_now();
    Clock c{};
    c.clock_ns = now;
    c.realtime_ns = now;
    c.sim_speed = 1.0;
    c.paused = 0;
    c.source = kWallClock;
    c.timestamp_ns = now;
    return c;
}

std::string_view TimeReference::source_name() const noexcept {
    return read_text_strict(source).value_or(std::string_view{});
}

}  // namespace tavik::msg
