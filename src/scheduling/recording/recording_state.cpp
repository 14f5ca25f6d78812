#include "scheduling/recording/recording_state.hpp"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

namespace {

std::string session_recording_id() {
    return fmt::format("{:x}{:x}", unix_time_ns(), static_cast<uint32_t>(::getpid()));
}

}  // namespace

RecordingState RecordingState::start(RecordingConfig config, uint64_t tick_count, uint64_t set_backs) {
    SchedulerRecording rec = SchedulerRecording::create(session_recording_id(), config.session);
    RecordingSpool steps(config.session_dir());
    RecordingState state{std::move(rec), std::move(config), tick_count, set_backs, std::move(steps)};
    state.stretch_start = tick_count;
    state.process = sys::process_token();
    return state;
}

std::string RecordingState::node_recording_id(size_t index) { return fmt::format("{:x}{:x}", unix_time_ns(), index); }

std::unique_ptr<TickRecorder> RecordingState::recorder_for(std::string_view node_name, size_t index) {
    std::string id = node_recording_id(index);
    recording.add_node_recording(std::string(node_name), node_file_name(node_name, id));
    return std::make_unique<NodeRecorder>(std::string(node_name), std::move(id), config, set_backs_base);
}

void RecordingState::note_set_back(uint64_t from, uint64_t to) {
    recording.set_backs.push_back(TickSetBack{from, to});
    counted += from > stretch_start ? from - stretch_start : 0;
    stretch_start = to;
}

uint64_t RecordingState::ticks_counted(uint64_t tick) const noexcept {
    const uint64_t last = tick > stretch_start ? tick - stretch_start : 0;
    return counted > std::numeric_limits<uint64_t>::max() - last ? std::numeric_limits<uint64_t>::max()
                                                                 : counted + last;
}

bool RecordingState::of_another_process() const noexcept { return process != sys::process_token(); }

void RecordingState::own_run() {
    recording.recording_id = session_recording_id();
    process = sys::process_token();
}

void RecordingState::rename_node(const std::string& node, const std::string& old_file, std::string new_file) {
    const auto it = recording.node_files.find(node);
    if (it != recording.node_files.end() && it->second == old_file) it->second = std::move(new_file);
}

sys::SysResult<void> RecordingState::save(const std::filesystem::path& path) const {
    if (steps.failed()) return err(*steps.failure());
    return publish_record(path, recording, steps.items(),
                          [&](BufferedFile& out, uint32_t& check) { return steps.copy_to(out, 0, &check); });
}

}  // namespace tavik
