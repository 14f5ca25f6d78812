// RecordReplay: a scheduler's recording and replay. While recording is on,
// every node admitted gets a recorder (kept in the node's record: the thread
// that ticks a node owns its recorder) and single-stepped ticks add their
// execution order to the session; finishing the session writes its file.
// While replaying, the replayed nodes' recorded outputs go out before their
// ticks, the loop runs at the replay's speed, and the run ends at the
// replay's stop tick or after the last recorded tick.
//
// Its rule: once recording is on, every node admitted gets a recorder for
// its admission index (recorder_for); a node admitted while it is off gets
// none until recording is switched on again, when its owner gives every
// node it holds a recorder of the new session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/recording/recording_config.hpp"
#include "scheduling/recording/recording_state.hpp"
#include "scheduling/recording/replay_state.hpp"
#include "scheduling/recording/tick_recorder.hpp"

namespace tavik {

class RecordReplay {
public:
    using Nanos = std::chrono::nanoseconds;

    // --- recording
    bool recording_on() const noexcept { return recording_.has_value(); }
    // The session being recorded; null while recording is off.
    const RecordingState* session() const noexcept { return recording_ ? &*recording_ : nullptr; }
    RecordingState* session() noexcept { return recording_ ? &*recording_ : nullptr; }
    // Switches recording on with `config` at the scheduler's tick `tick`,
    // after `set_backs` set-backs of its tick count, replacing (unsaved) any
    // session on.
    void start(RecordingConfig config, uint64_t tick, uint64_t set_backs = 0);
    // The scheduler's tick count was set back from `from` (the tick it would
    // have run next) to `to`: the session records it (nothing while
    // recording is off).
    void note_set_back(uint64_t from, uint64_t to);
    // The recorder of the node admitted as the scheduler's `index`-th node;
    // none while recording is off.
    std::unique_ptr<TickRecorder> recorder_for(std::string_view node_name, size_t index);
    // One single-stepped tick's execution order (see RecordingState); nothing
    // while recording is off.
    template <class EachName>
    void append_execution_order(size_t count, EachName&& each_name) {
        if (recording_) recording_->append_execution_order(count, std::forward<EachName>(each_name));
    }
    // Writes the session file, spanning the ticks up to the scheduler's tick
    // `tick`, and switches recording off; the file written. The nodes named
    // in `nothing_saved` recorded nothing and have no file: the session
    // leaves them out. `node_ticks`: the ticks of the oldest and the newest
    // snapshot the node files saved hold (none: none saved one). A failure
    // is printed and gives none; the session's directory is then removed
    // when nothing is in it.
    std::optional<std::filesystem::path> finish_session(uint64_t tick, const std::vector<std::string>& nothing_saved,
                                                        std::optional<TickSpan> node_ticks);

    // --- replay
    bool replaying() const noexcept { return replay_.has_value(); }
    // What is replayed; null when nothing is.
    ReplayState* replay() noexcept { return replay_ ? &*replay_ : nullptr; }
    const ReplayState* replay() const noexcept { return replay_ ? &*replay_ : nullptr; }
    // A new, empty replay in place of any there was.
    ReplayState& start_replay() { return replay_.emplace(); }
    // Replays `node` with `replayer`, starting a replay if none is on.
    void add_replayer(std::string node, NodeReplayer replayer);
    // Before a tick of `node` at the scheduler's tick `tick`, after
    // `set_backs` set-backs of its count: its recorder (null: none) begins
    // the tick, and a replayed node's messages due at the clock's time go out
    // (each also passed to the recorder).
    void before_tick(std::string_view node, TickRecorder* recorder, uint64_t tick, uint64_t set_backs,
                     const Clock& clock);
    // The loop's period: `tick_period`, divided by the replay's speed.
    Nanos effective_period(Nanos tick_period) const;
    // Replayers paced by time go on from where they stood at a run's start.
    void restart_pacing();
    // Before each cycle of a run at the scheduler's tick `tick`: the tick the
    // cycle runs at. A whole session's replay passes over the ticks none of
    // its nodes recorded, not waiting through them: the cycle runs at the
    // next tick a snapshot of its nodes holds, or past their last at its end
    // tick, where the run ends; never past its stop tick, nor before `tick`
    // but where the session set its tick count back, which the replay then
    // does too (ReplayState::place_cycle). So its run takes a cycle for each
    // tick its snapshots hold, whatever ticks they say. Without such a
    // replay, `tick`. Each call counts a cycle of the replay.
    uint64_t cycle_tick(uint64_t tick);
    // Before a single-stepped cycle at the scheduler's tick `tick`: the tick
    // it runs at. A whole session's replay sets its count back where the
    // session did once it holds nothing more before that set-back, and
    // passes over nothing. Without such a replay, `tick`.
    uint64_t step_tick(uint64_t tick);
    // When the replay ends the run at the scheduler's tick `tick`: the line
    // saying why; nothing while it goes on (or without a replay). A whole
    // session's replay ends at its stop tick, at its end tick, or once it ran
    // kReplayTickLimit cycles, the most a replay takes.
    std::optional<std::string> end_of_run(uint64_t tick) const;

private:
    std::optional<RecordingState> recording_;
    std::optional<ReplayState> replay_;
};

}  // namespace tavik
