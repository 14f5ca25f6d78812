// TickRecorder: what the tick paths need of a node's recorder. The recording
// subsystem's per-node recorder implements it; a node's scheduler record
// holds one when the scheduler records.
//
// Per tick: begin_tick (with the tick count and how often it was set back),
// then the tick itself with the recorder installed as
// the thread's message capture (CaptureScope) so that every message the node
// sends and receives is recorded as it happens, then end_tick. None of these
// can fail. A thread that reads the scheduler's tick count for itself (an
// executor's) asks refuses_tick first, and runs no tick the recorder refuses.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "topic/message_capture.hpp"

namespace tavik {

class TickRecorder : public MessageCapture {
public:
    virtual ~TickRecorder() = default;

    // `set_backs`: the set-backs of the scheduler's tick count so far
    // (RunState::set_backs), which the recorder counts from those there were
    // when its recording began.
    virtual void begin_tick(uint64_t tick, uint64_t set_backs) = 0;
    void begin_tick(uint64_t tick) { begin_tick(tick, 0); }
    // True when no tick may run at `tick` while this recorder records: the
    // last tick count there is, after which no replay could end (the
    // scheduler's loop runs no cycle there while it records either).
    virtual bool refuses_tick(uint64_t tick) const noexcept { return tick == std::numeric_limits<uint64_t>::max(); }
    // True while a snapshot opened by begin_tick waits for its end_tick.
    virtual bool snapshot_open() const = 0;
    // The node's code begins the tick of the open snapshot (CaptureScope):
    // a fork() child keeps what such a tick recorded before the fork.
    virtual void tick_started() noexcept {}
    virtual void end_tick(uint64_t duration_ns) = 0;
};

// Installs a node's recorder as the thread's message capture while its
// snapshot is open (nothing otherwise), for the length of one tick, which
// begins with it.
class CaptureScope {
public:
    explicit CaptureScope(TickRecorder* recorder) noexcept : scope_(open_one(recorder)) {}

private:
    static TickRecorder* open_one(TickRecorder* recorder) noexcept {
        if (recorder == nullptr || !recorder->snapshot_open()) return nullptr;
        recorder->tick_started();
        return recorder;
    }

    ScopedMessageCapture scope_;
};

}  // namespace tavik
