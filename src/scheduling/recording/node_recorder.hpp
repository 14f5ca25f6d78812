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
// Used only by the thread that owns the node at the moment; no lock.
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
    // Closes the open snapshot without keeping it.
    void drop_tick() noexcept override { open_ = false; }
    // Closes the open snapshot and keeps it, within the size limit.
    void end_tick(uint64_t duration_ns) override;

    bool snapshot_open() const override { return open_; }

    // Disables the recorder and writes its file; the path written, or the
    // error ("Recording for '<node>' has no snapshots — nothing to save" when
    // it kept nothing, or the spool's failure).
    [[nodiscard]] sys::SysResult<std::filesystem::path> finish();

    // What was kept so far, read back from the spool (for tests and tools).
    NodeRecording recording() const;
    // Its file's name in its session directory.
    std::string file_name() const;
    // Saves under the recording id `recording_id` from now on: a fork()
    // child's copy of the recorder records a run of its own.
    void rename(std::string recording_id) { head_.recording_id = std::move(recording_id); }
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

    NodeRecording head_;  // every field but the snapshots
    RecordingConfig config_;
    RecordingSpool spool_;
    std::chrono::steady_clock::time_point created_at_;
    uint64_t started_at_us_ = 0;
    uint64_t set_backs_base_ = 0;
    uint64_t bytes_recorded_ = 0;
    bool enabled_ = true;
    bool finished_ = false;  // by `finish`: its scheduler no longer records

    // The open snapshot: its messages already encoded as (topic, bytes) pairs.
    bool open_ = false;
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
