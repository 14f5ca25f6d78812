// RecordingState: a scheduler's recording while it is on - the session
// record being filled and the settings every new node recorder copies.
//
// Node recorders live in the nodes' scheduler records (the thread that owns
// a node owns its recorder); the session record only names their files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/recording_config.hpp"
#include "scheduling/recording_records.hpp"
#include "scheduling/tick_recorder.hpp"

namespace tavik {

struct RecordingState {
    SchedulerRecording recording;
    RecordingConfig config;
    uint64_t start_tick = 0;  // the scheduler's tick count when recording was switched on

    // A new session with a fresh recording id (wall-clock nanoseconds then
    // process id, both lower-case hexadecimal).
    static RecordingState start(RecordingConfig config, uint64_t tick_count);

    // The recorder of the node admitted as the scheduler's `index`-th node,
    // entered in the session record under its file name.
    std::unique_ptr<TickRecorder> recorder_for(std::string_view node_name, size_t index);
    // One single-stepped tick's execution order.
    void append_execution_order(std::vector<std::string> names);
};

}  // namespace tavik
