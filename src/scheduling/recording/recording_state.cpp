#include "scheduling/recording/recording_state.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"

namespace tavik {

RecordingState RecordingState::start(RecordingConfig config, uint64_t tick_count) {
    std::string id = fmt::format("{:x}{:x}", unix_time_ns(), static_cast<uint32_t>(::getpid()));
    SchedulerRecording rec = SchedulerRecording::create(std::move(id), config.session);
    RecordingSpool steps(config.session_dir());
    return RecordingState{std::move(rec), std::move(config), tick_count, std::move(steps)};
}

std::unique_ptr<TickRecorder> RecordingState::recorder_for(std::string_view node_name, size_t index) {
    std::string id = fmt::format("{:x}{:x}", unix_time_ns(), index);
    recording.add_node_recording(std::string(node_name), node_file_name(node_name, id));
    return std::make_unique<NodeRecorder>(std::string(node_name), std::move(id), config);
}

sys::SysResult<void> RecordingState::save(const std::filesystem::path& path) const {
    if (steps.failed()) return err(*steps.failure());
    return publish_record(path, recording, steps.items(),
                          [&](BufferedFile& out, uint32_t& check) { return steps.copy_to(out, 0, &check); });
}

}  // namespace tavik
