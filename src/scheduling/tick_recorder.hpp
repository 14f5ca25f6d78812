// TickRecorder: what the tick paths need of a node's recorder. The recording
// subsystem's per-node recorder implements it; a node's scheduler record
// holds one when the scheduler records.
//
// Per tick: begin_tick, any number of record_input / record_output while a
// snapshot is open, then end_tick. None of these can fail.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavik {

class TickRecorder {
public:
    virtual ~TickRecorder() = default;

    virtual void begin_tick(uint64_t tick) = 0;
    // True while a snapshot opened by begin_tick waits for its end_tick.
    virtual bool snapshot_open() const = 0;
    virtual void record_input(std::string_view topic, std::span<const uint8_t> bytes) = 0;
    virtual void record_output(std::string_view topic, std::span<const uint8_t> bytes) = 0;
    virtual void end_tick(uint64_t duration_ns) = 0;
};

}  // namespace tavik
