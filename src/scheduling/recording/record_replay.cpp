#include "scheduling/recording/record_replay.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "sys/terminal.hpp"

namespace tavik {

void RecordReplay::start(RecordingConfig config, uint64_t tick, uint64_t set_backs) {
    recording_ = RecordingState::start(std::move(config), tick, set_backs);
}

void RecordReplay::note_set_back(uint64_t from, uint64_t to) {
    if (recording_) recording_->note_set_back(from, to);
}

std::unique_ptr<TickRecorder> RecordReplay::recorder_for(std::string_view node_name, size_t index) {
    if (!recording_) return nullptr;
    return recording_->recorder_for(node_name, index);
}

std::optional<std::filesystem::path> RecordReplay::finish_session(uint64_t tick,
                                                                 const std::vector<std::string>& nothing_saved,
                                                                 std::optional<TickSpan> node_ticks) {
    if (!recording_) return std::nullopt;
    std::optional<std::filesystem::path> written;
    SchedulerRecording& rec = recording_->recording;
    // The session names only nodes that saved a file, and says so: a file
    // missing later was lost, not a node that never ticked.
    for (const std::string& node : nothing_saved) rec.node_files.erase(node);
    rec.node_files_complete = true;
    // Where its node files' ticks lie: a replay refuses one whose ticks lie
    // elsewhere.
    rec.node_ticks = node_ticks;
    rec.ended_at_us = unix_time_us();
    // The ticks this session spans, for the replay clock, within the most a
    // replay takes: a longer session still replays, to the last tick its
    // nodes recorded. Those its count ran over, from one set-back of it to
    // the next, and no fewer than its node files span.
    const uint64_t counted = recording_->ticks_counted(tick);
    const uint64_t recorded = node_ticks ? node_ticks->last - node_ticks->first : 0;
    rec.total_ticks = std::min(std::max(counted, recorded), kReplayTickLimit);
    const std::filesystem::path path = recording_->config.scheduler_path(rec.recording_id);
    if (auto saved = recording_->save(path); saved.ok()) {
        sys::print_line(fmt::format("[RECORDING] Saved scheduler: {}", path.string()));
        written = path;
    } else {
        sys::print_line(fmt::format("Failed to save scheduler recording: {}", saved.error().to_string()));
        // A session of which nothing could be written leaves no directory
        // (rmdir removes only an empty one, never through a link).
        (void)::rmdir(recording_->config.session_dir().c_str());
    }
    recording_.reset();
    return written;
}

void RecordReplay::add_replayer(std::string node, NodeReplayer replayer) {
    if (!replay_) replay_.emplace();
    replay_->add_replayer(std::move(node), std::move(replayer));
}

void RecordReplay::before_tick(std::string_view node, TickRecorder* recorder, uint64_t tick, uint64_t set_backs,
                               const Clock& clock) {
    if (recorder) recorder->begin_tick(tick, set_backs);
    if (replay_) replay_->inject_outputs(node, tick, clock.elapsed(), recorder);
}

RecordReplay::Nanos RecordReplay::effective_period(Nanos tick_period) const {
    if (replay_ && replay_->speed() != 1.0) {
        const double ns = static_cast<double>(tick_period.count()) / replay_->speed();
        if (ns > 0.0 && ns < 9.2e18) return Nanos(static_cast<int64_t>(ns));
    }
    return tick_period;
}

void RecordReplay::restart_pacing() {
    if (replay_) replay_->restart_pacing();
}

uint64_t RecordReplay::cycle_tick(uint64_t tick) {
    if (!replay_ || !replay_->end_tick()) return tick;
    replay_->count_cycle();
    return replay_->place_cycle(tick, true);
}

uint64_t RecordReplay::step_tick(uint64_t tick) {
    if (!replay_ || !replay_->end_tick()) return tick;
    return replay_->place_cycle(tick, false);
}

std::optional<std::string> RecordReplay::end_of_run(uint64_t tick) const {
    if (!replay_) return std::nullopt;
    if (auto stop = replay_->stop_tick(); stop && tick >= *stop) return fmt::format("[REPLAY] Reached stop tick {}", *stop);
    if (replay_->at_end(tick)) return fmt::format("[REPLAY] Recording replayed to its end at tick {}", tick);
    if (replay_->cycles() > kReplayTickLimit) {
        return fmt::format("[REPLAY] Replay ended at tick {}, after the {} ticks a replay takes at most", tick,
                           kReplayTickLimit);
    }
    return std::nullopt;
}

}  // namespace tavik
