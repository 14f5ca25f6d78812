// RecordReplay: a scheduler's recording and replay. While recording is on,
// every node admitted gets a recorder (kept in the node's record: the thread
// that ticks a node owns its recorder) and single-stepped ticks add their
// execution order to the session; finishing the session writes its file.
// While replaying, the replayed nodes' recorded outputs go out before their
// ticks, the loop runs at the replay's speed, and the run ends at the
// replay's stop tick or after the last recorded tick.
//
// Its rule: once recording is on, every node admitted gets a recorder of its
// own (recorder_for); a node admitted while it is off gets
// none until recording is switched on again, when its owner gives every
// node it holds a recorder of the new session.
//
// The session record is changed by the thread that owns the scheduler only,
// and always under a lock of its own (a sys::ForkSafeMutex), taken by
// nothing else but the forking thread of a fork(): a fork() child's copy of
// the record is whole whatever change another thread was making at the fork
// (a node admitted, a single-stepped tick's execution order, a set-back of
// the tick count, recording switched on or off). A copy that thread was
// changing through the fork's whole wait for the lock (it kept it) may be
// half changed: at its first use in the child it is neither used nor taken
// apart, the child records no session (a line says so) and saves none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "sys/fork_safe.hpp"

namespace tavik {

class RecordReplay {
public:
    using Nanos = std::chrono::nanoseconds;

    RecordReplay();
    RecordReplay(RecordReplay&& other) noexcept;
    RecordReplay& operator=(RecordReplay&& other) noexcept;
    ~RecordReplay();

    // --- recording
    bool recording_on() const { return session() != nullptr; }
    // The session being recorded, to read; null while recording is off.
    const RecordingState* session() const;
    // In a fork() child, makes the session this process's run
    // (RecordingState::own_run): the recorders it names, in the order made.
    std::vector<std::shared_ptr<NodeRecorder>> own_run();
    // Switches recording on with `config` at the scheduler's tick `tick`,
    // after `set_backs` set-backs of its tick count, replacing (unsaved) any
    // session on.
    void start(RecordingConfig config, uint64_t tick, uint64_t set_backs = 0);
    // The scheduler's tick count was set back from `from` (the tick it would
    // have run next) to `to`: the session records it (nothing while
    // recording is off).
    void note_set_back(uint64_t from, uint64_t to);
    // A recorder of the node `node_name`, admitted while recording is on;
    // none while it is off.
    std::shared_ptr<TickRecorder> recorder_for(std::string_view node_name);
    // One single-stepped tick's execution order (see RecordingState); nothing
    // while recording is off.
    template <class EachName>
    void append_execution_order(size_t count, EachName&& each_name) {
        if (!recording_on()) return;
        const std::lock_guard lock(*lock_);
        recording_->append_execution_order(count, std::forward<EachName>(each_name));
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
    // Before each cycle at the scheduler's tick `tick`, of a run or a
    // single step alike: the tick the cycle runs at. A whole session's
    // replay passes over the ticks none of its nodes recorded, not waiting
    // through them: the cycle runs at the next tick a snapshot of its nodes
    // holds, or past their last at its end tick; never past its stop tick,
    // nor before `tick` but where the session set its tick count back, which
    // the replay then does too (ReplayState::place_cycle). So it takes a
    // cycle for each tick its snapshots hold, whatever ticks they say, and
    // each call counts a cycle of the replay. Without such a replay, `tick`.
    // Where the replay ended (end_of_run), its nodes place nothing in the
    // cycle.
    uint64_t cycle_tick(uint64_t tick);
    // cycle_tick for a single step, which says why the replay ended the first
    // time a step comes where it ended (a run ends there instead).
    uint64_t step_tick(uint64_t tick);
    // When the replay ends at the scheduler's tick `tick`: the line saying
    // why; nothing while it goes on (or without a replay). It ends at its
    // stop tick, and a whole session's replay at its end tick, or once it
    // ran kReplayTickLimit cycles, the most a replay takes.
    std::optional<std::string> end_of_run(uint64_t tick) const;
    // Whether the replay ended at the cycle under way (see cycle_tick).
    bool replay_ended() const noexcept { return replay_ && replay_->ended(); }

private:
    // Before the first use of the session in a fork() child's copy: one that
    // another thread was changing through the fork (see above) is let go of
    // without being taken apart, and said.
    void check_copy() const;
    // Whether the session is a fork() child's copy, not yet checked, that
    // another thread was changing through the fork.
    bool copy_cut_by_fork() const noexcept;

    mutable std::unique_ptr<RecordingState> recording_;
    std::unique_ptr<sys::ForkSafeMutex> lock_;  // held while the session record changes
    // The process whose copy of the session was checked (sys::process_token).
    mutable std::atomic<uint64_t> checked_in_{0};
    std::optional<ReplayState> replay_;
    bool step_end_said_ = false;  // a step said why the replay ended, and it has not gone on since
};

}  // namespace tavik
