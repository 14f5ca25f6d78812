/*
 * Starts a recording session and hands out node recorders. start() builds the session record under
 * a fresh id, recorder_for() enters each node's file in that record before making its
 * NodeRecorder, and append_execution_order() adds one tick's order.
 */
#include "scheduling/recording_state.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "scheduling/node_recorder.hpp"
#include "scheduling/unix_time.hpp"

namespace tavik {

RecordingState RecordingState::start(RecordingConfig config, uint64_t tick_count) {
    std::string id = fmt::format("{:x}{:x}", unix_time_ns(), static_cast<uint32_t>(::getpid()));
    SchedulerRecording rec = SchedulerRecording::create(std::move(id), config.session);
    return RecordingState{std::move(rec), std::move(config), tick_count};
}

std::unique_ptr<TickRecorder> RecordingState::recorder_for(std::string_view node_name, size_t index) {
    std::string id = fmt::format("{:x}{:x}", unix_time_ns(), index);
    // The session record stores only the last component of the node's path, not its directory.
    recording.add_node_recording(std::string(node_name), config.node_path(node_name, id).filename().string());
    return std::make_unique<NodeRecorder>(std::string(node_name), std::move(id), config);
}

void RecordingState::append_execution_order(std::vector<std::string> names) {
    recording.execution_order.push_back(std::move(names));
}

}  // namespace tavik
