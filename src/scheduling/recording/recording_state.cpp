/*
 * Keeps a recording session while it is on: start builds the session record and its spool, and
 * make_recorder and enter give each admitted node a recorder indexed by its place in recorders.
 * note_set_back and ticks_counted sum the ticks run between set-backs of the scheduler's count,
 * and own_run gives a fork() child's copy a recording id of its own. enter and note_set_back pass
 * a SessionChanging stop point midway through their change, and save publishes only while the
 * spool has not failed.
 */
#include "scheduling/recording/recording_state.hpp"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_stop_point.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

namespace {

std::string session_recording_id() {
    // Both numbers are written in lower-case hex with nothing between them; own_run calls this
    // again to give a fork() child its own id.
    return fmt::format("{:x}{:x}", unix_time_ns(), static_cast<uint32_t>(::getpid()));
}

}  // namespace

RecordingState RecordingState::start(RecordingConfig config, uint64_t tick_count, uint64_t set_backs) {
    SchedulerRecording rec = SchedulerRecording::create(session_recording_id(), config.session);
    RecordingSpool steps(config.session_dir());
    // The count's first stretch starts at tick_count with nothing counted yet, so
    // ticks_counted(tick_count) returns 0.
    return RecordingState{std::move(rec), std::move(config), tick_count, set_backs, std::move(steps),
                          tick_count,     0,                 sys::process_token(), {}};
}

// The index passed is recorders.size(), the place enter gives this recorder, which own_run later
// renames it by.
std::shared_ptr<NodeRecorder> RecordingState::make_recorder(std::string_view node_name) const {
    // Its recording id names this run, and is this run's only: the recorders
    // are counted, never taken back.
    return std::make_shared<NodeRecorder>(std::string(node_name), node_recording_id(recording.recording_id,
                                                                                    recorders.size()),
                                          config, set_backs_base);
}

void RecordingState::enter(std::shared_ptr<NodeRecorder> recorder) {
    recording.add_node_recording(recorder->node_name(), recorder->file_name());
    // Midway through the change: the record already names the node's file, but recorders does not
    // hold it yet.
    recording_stop_point(RecordingStopPoint::SessionChanging);
    recorders.push_back(std::move(recorder));
}

void RecordingState::note_set_back(uint64_t from, uint64_t to) {
    recording.set_backs.push_back(TickSetBack{from, to});
    recording_stop_point(RecordingStopPoint::SessionChanging);
    // With a stretch starting at 100, a set-back from 150 to 40 adds 50 and starts the next
    // stretch at 40; a set-back from a tick at or below the stretch start adds nothing.
    counted += from > stretch_start ? from - stretch_start : 0;
    stretch_start = to;
}

uint64_t RecordingState::ticks_counted(uint64_t tick) const noexcept {
    const uint64_t last = tick > stretch_start ? tick - stretch_start : 0;
    // Saturates at the uint64_t maximum instead of wrapping around.
    return counted > std::numeric_limits<uint64_t>::max() - last ? std::numeric_limits<uint64_t>::max()
                                                                 : counted + last;
}

bool RecordingState::of_another_process() const noexcept { return process != sys::process_token(); }

void RecordingState::own_run() {
    recording.recording_id = session_recording_id();
    process = sys::process_token();
    for (size_t i = 0; i < recorders.size(); ++i) {
        NodeRecorder& recorder = *recorders[i];
        recorder.take_over();
        const std::string before = recorder.file_name();
        recorder.rename(node_recording_id(recording.recording_id, i));
        const auto it = recording.node_files.find(recorder.node_name());
        // Only an entry that still names the recorder's old file is repointed to the new name.
        if (it != recording.node_files.end() && it->second == before) it->second = recorder.file_name();
    }
}

sys::SysResult<void> RecordingState::save(const std::filesystem::path& path, const SchedulerRecording& record) const {
    // A spool failure from append_execution_order, which ignores commit's result, surfaces here.
    if (steps.failed()) return err(*steps.failure());
    return publish_record(path, record, steps.items(),
                          [&](BufferedFile& out, uint32_t& check) { return steps.copy_to(out, 0, &check); });
}

}  // namespace tavik
