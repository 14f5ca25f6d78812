// NodeRecorder: records one node's ticks - every message it received and
// sent, in order, a time stamp and the tick's duration - and saves them with
// `finish` to the node's file in the session directory.
//
// Per tick the owner of the node calls begin_tick, then the tick runs with
// the recorder installed as the thread's message capture (record_input /
// record_output for each message), then end_tick. None of them can fail: a
// tick that is not recorded (not a multiple of the interval, recorder
// disabled, or at the last tick count there is, which no replay could end
// after) simply keeps nothing. Passing the size limit disables the
// recorder; what it kept so far is still saved.
//
// Each snapshot counts the set-backs of the scheduler's tick count since its
// recording began (from the count there was then, `set_backs_base`), which
// its file's head marks (SetBackMark). Its time stamps are its recording's
// start (wall clock) and the time since (a monotonic clock), each later than
// the one before; its end is stamped the same way, so no snapshot lies past
// it.
//
// A closed snapshot is encoded at once into the recorder's spool, after its
// length, and the spool writes to disk in 64 KiB appends: memory stays
// bounded and no tick opens, maps or reads a file. `finish` writes the
// recording file from the head, the spool's snapshots (each followed by its
// check, recording_file.hpp, computed there: a tick pays nothing for it) and
// the tail.
//
// Used by the thread that owns the node at the moment. Its changes are made
// under a lock of its own (a sys::ForkSafeMutex), taken by nothing else but
// the forking thread of a fork(): a fork() child's copy of a recorder whose
// node ticked on another thread at the fork (an executor's, a worker of the
// ready dispatch) is whole. The child's copy records a run of its own from
// its first use there (take_over): the tick open at the fork is kept when
// its node's code had begun it (what the node sent and received before the
// fork, and what its code did in the child), and dropped when it had not.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduling/recording/recording_config.hpp"
#include "scheduling/recording/recording_records.hpp"
#include "scheduling/recording/recording_spool.hpp"
#include "scheduling/recording/tick_recorder.hpp"
#include "sys/fork_safe.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class NodeRecorder final : public TickRecorder {
public:
    NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config,
                 uint64_t set_backs_base = 0);

    using TickRecorder::begin_tick;
    // Opens a snapshot when `tick` is a multiple of the interval (and not
    // the last tick there is); otherwise drops any open one.
    void begin_tick(uint64_t tick, uint64_t set_backs) override;
    // The last tick there is, until `finish` ended the recording: a node kept
    // after its scheduler stopped recording ticks there as every node does.
    bool refuses_tick(uint64_t tick) const noexcept override { return !finished_ && TickRecorder::refuses_tick(tick); }
    // Appended to the open snapshot, in call order, when inputs / outputs are
    // recorded.
    void record_input(std::string_view topic, std::span<const uint8_t> bytes) override;
    void record_output(std::string_view topic, std::span<const uint8_t> bytes) override;
    // The node's code begins the open snapshot's tick.
    void tick_started() noexcept override;
    // Closes the open snapshot without keeping it.
    void drop_tick() noexcept override;
    // Closes the open snapshot and keeps it, within the size limit.
    void end_tick(uint64_t duration_ns) override;

    bool snapshot_open() const override { return open_; }

    // Disables the recorder and writes its file; the path written, or the
    // error ("Recording for '<node>' has no snapshots — nothing to save" when
    // it kept nothing, or the spool's failure).
    [[nodiscard]] sys::SysResult<std::filesystem::path> finish();

    // In a fork() child: makes the copy this process's recording (adopt,
    // below) and keeps the tick that was open at the fork, when its node's
    // code had begun it. Elsewhere, nothing. Called before what was kept is
    // read in a child.
    void take_over();
    // Its copy in this process is not whole (see adopt): nothing of it can
    // be saved.
    bool not_whole() const noexcept { return not_whole_; }
    const std::string& node_name() const noexcept { return head_.node_name; }

    // What was kept so far, read back from the spool (for tests and tools).
    NodeRecording recording() const;
    // Its file's name in its session directory.
    std::string file_name() const;
    // Saves under the recording id `recording_id` from now on: a fork()
    // child's copy of the recorder records a run of its own.
    void rename(std::string recording_id);
    const RecordingConfig& config() const noexcept { return config_; }
    bool enabled() const noexcept { return enabled_; }
    uint64_t bytes_recorded() const noexcept { return bytes_recorded_; }
    uint64_t snapshot_count() const noexcept;
    // The lowest and the highest tick of the snapshots kept (their first and
    // last unless the tick count was set back); none while none is.
    std::optional<TickSpan> kept_ticks() const noexcept;
    // Nothing recorded and nothing failed: finish has nothing to write, and
    // no recording is lost.
    bool nothing_to_save() const noexcept { return snapshot_count() == 0 && !spool_.failed(); }

private:
    // One snapshot kept with max_snapshots: where it is in the spool, its
    // index among the snapshots spooled, and its tick.
    struct Kept {
        uint64_t offset = 0;
        uint64_t index = 0;
        uint64_t tick = 0;
    };

    // The offset in the spool where the kept snapshots start, and their count.
    std::pair<uint64_t, uint64_t> kept_range() const noexcept;
    // The index among the snapshots spooled of the first one kept.
    uint64_t first_kept() const noexcept;
    // The set-back marks of the snapshots kept, counted from the first kept.
    std::vector<SetBackMark> kept_marks() const;
    // Microseconds since the recorder was made, on the monotonic clock.
    uint64_t elapsed_us() const;
    // With the lock held, before every change: in the first call in a
    // fork() child, the copy becomes this process's. A tick open at the fork
    // that its node's code had not begun is dropped; one it had begun stays
    // open (the forking thread's own tick goes on in the child) until the
    // next tick begins or the recording is saved, which keep it. A copy
    // another thread was changing at the fork (it kept the lock past the
    // fork's wait) is not whole: it keeps nothing and records no more.
    void adopt_locked();
    // Keeps the tick open at the fork (see adopt_locked), if one is.
    void keep_fork_tick_locked();
    void end_tick_locked(uint64_t duration_ns);

    NodeRecording head_;  // every field but the snapshots
    RecordingConfig config_;
    RecordingSpool spool_;
    std::chrono::steady_clock::time_point created_at_;
    uint64_t started_at_us_ = 0;
    uint64_t set_backs_base_ = 0;
    uint64_t bytes_recorded_ = 0;
    bool enabled_ = true;
    bool finished_ = false;  // by `finish`: its scheduler no longer records
    // The process whose run it records (sys::process_token), and whether its
    // copy in this process is whole (see take_over).
    uint64_t process_ = 0;
    bool not_whole_ = false;
    bool fork_tick_ = false;  // the open snapshot is a tick the fork cut
    sys::ForkSafeMutex mutex_;

    // The open snapshot: its messages already encoded as (topic, bytes) pairs.
    bool open_ = false;
    bool running_ = false;  // the node's code began its tick, or a message was kept
    uint64_t tick_ = 0;
    uint64_t timestamp_us_ = 0;
    uint64_t set_backs_ = 0;
    std::vector<uint8_t> inputs_, outputs_;
    uint64_t input_count_ = 0, output_count_ = 0;
    uint64_t payload_bytes_ = 0;

    // Of the snapshots spooled: the time stamp of the last, their lowest and
    // highest ticks, and the marks of their set-backs (indices among them).
    std::optional<uint64_t> last_stamp_us_;
    uint64_t lowest_ = 0, highest_ = 0;
    std::vector<SetBackMark> marks_;

    // With max_snapshots: the newest snapshots.
    std::deque<Kept> newest_;
};

}  // namespace tavik
