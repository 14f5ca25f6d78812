#include "scheduling/recording/record_replay.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "sys/current_pid.hpp"
#include "sys/terminal.hpp"

namespace tavik {

RecordReplay::RecordReplay() : lock_(std::make_unique<sys::ForkSafeMutex>()), checked_in_(sys::process_token()) {}

RecordReplay::RecordReplay(RecordReplay&& other) noexcept
    : recording_(std::move(other.recording_)),
      lock_(std::move(other.lock_)),
      checked_in_(other.checked_in_.load()),
      replay_(std::move(other.replay_)),
      step_end_said_(other.step_end_said_) {}

RecordReplay::~RecordReplay() {
    if (copy_cut_by_fork()) (void)recording_.release();
}

RecordReplay& RecordReplay::operator=(RecordReplay&& other) noexcept {
    if (copy_cut_by_fork()) (void)recording_.release();
    recording_ = std::move(other.recording_);
    replay_ = std::move(other.replay_);
    step_end_said_ = other.step_end_said_;
    lock_ = std::move(other.lock_);
    checked_in_.store(other.checked_in_.load());
    return *this;
}

bool RecordReplay::copy_cut_by_fork() const noexcept {
    // The forking thread took the lock, so no other thread was changing the
    // record at the fork, unless one kept it through the fork's wait.
    return recording_ && checked_in_ != sys::process_token() && !lock_->held_through_fork();
}

void RecordReplay::check_copy() const {
    const uint64_t here = sys::process_token();
    if (checked_in_.load(std::memory_order_acquire) == here || !lock_) return;
    bool cut = false;
    {
        const std::lock_guard lock(*lock_);
        if (checked_in_.load(std::memory_order_relaxed) == here) return;
        cut = copy_cut_by_fork();
        if (cut) (void)recording_.release();
        checked_in_.store(here, std::memory_order_release);
    }
    if (!cut) return;
    sys::print_line(
        "[RECORDING] The session record was being changed on another thread as this process was forked, so its "
        "copy here is not whole: this process records no session and saves none");
}

const RecordingState* RecordReplay::session() const {
    check_copy();
    return recording_.get();
}

void RecordReplay::start(RecordingConfig config, uint64_t tick, uint64_t set_backs) {
    check_copy();
    auto started = std::make_unique<RecordingState>(RecordingState::start(std::move(config), tick, set_backs));
    {
        const std::lock_guard lock(*lock_);
        recording_.swap(started);
    }
    // The session it replaces goes once the lock is let go.
}

void RecordReplay::note_set_back(uint64_t from, uint64_t to) {
    if (!recording_on()) return;
    const std::lock_guard lock(*lock_);
    recording_->note_set_back(from, to);
}

std::shared_ptr<TickRecorder> RecordReplay::recorder_for(std::string_view node_name) {
    if (!recording_on()) return nullptr;
    // Made before the lock is taken: a recorder's own lock joins the fork
    // list, which the forking thread holds while it waits for this one.
    std::shared_ptr<NodeRecorder> recorder = recording_->make_recorder(node_name);
    const std::lock_guard lock(*lock_);
    recording_->enter(recorder);
    return recorder;
}

std::vector<std::shared_ptr<NodeRecorder>> RecordReplay::own_run() {
    if (!recording_on()) return {};
    const std::lock_guard lock(*lock_);
    recording_->own_run();
    return recording_->recorders;
}

std::optional<std::filesystem::path> RecordReplay::finish_session(uint64_t tick,
                                                                 const std::vector<std::string>& nothing_saved,
                                                                 std::optional<TickSpan> node_ticks) {
    if (!recording_on()) return std::nullopt;
    std::optional<std::filesystem::path> written;
    // What is saved is a copy: the session record itself is not changed
    // until it goes, so a fork() child's copy of it meanwhile is the run's.
    SchedulerRecording rec = recording_->recording;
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
    if (auto saved = recording_->save(path, rec); saved.ok()) {
        sys::print_line(fmt::format("[RECORDING] Saved scheduler: {}", path.string()));
        written = path;
    } else {
        sys::print_line(fmt::format("Failed to save scheduler recording: {}", saved.error().to_string()));
        // A session of which nothing could be written leaves no directory
        // (rmdir removes only an empty one, never through a link).
        (void)::rmdir(recording_->config.session_dir().c_str());
    }
    std::unique_ptr<RecordingState> finished;
    {
        const std::lock_guard lock(*lock_);
        finished.swap(recording_);
    }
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
    if (!replay_) return tick;
    if (replay_->end_tick() && !replay_->reached_stop()) {
        replay_->count_cycle();
        tick = replay_->place_cycle(tick);
    }
    if (const auto stop = replay_->stop_tick(); stop && tick >= *stop) replay_->note_reached_stop();
    replay_->set_ended(end_of_run(tick).has_value());
    return tick;
}

uint64_t RecordReplay::step_tick(uint64_t tick) {
    tick = cycle_tick(tick);
    if (const std::optional<std::string> end = end_of_run(tick); end && !step_end_said_) sys::print_line(*end);
    step_end_said_ = replay_ended();
    return tick;
}

std::optional<std::string> RecordReplay::end_of_run(uint64_t tick) const {
    if (!replay_) return std::nullopt;
    if (auto stop = replay_->stop_tick(); stop && (tick >= *stop || replay_->reached_stop()))
        return fmt::format("[REPLAY] Reached stop tick {}", *stop);
    if (replay_->at_end(tick)) return fmt::format("[REPLAY] Recording replayed to its end at tick {}", tick);
    if (replay_->cycles() > kReplayTickLimit) {
        return fmt::format("[REPLAY] Replay ended at tick {}, after the {} ticks a replay takes at most", tick,
                           kReplayTickLimit);
    }
    return std::nullopt;
}

}  // namespace tavik
