// NodeRecorder: records one node's ticks - every message it received and
// sent, in order, a time stamp and the tick's duration - and saves them with
// `finish` to the node's file in the session directory.
//
// Per tick the owner of the node calls begin_tick, then the tick runs with
// the recorder installed as the thread's message capture (record_input /
// record_output for each message), then end_tick. None of them can fail: a
// tick that is not recorded (not a multiple of the interval, recorder
// disabled) simply keeps nothing. Passing the size limit disables the
// recorder; what it kept so far is still saved.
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
    NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config);

    // Opens a snapshot when `tick` is a multiple of the interval; otherwise
    // drops any open one.
    void begin_tick(uint64_t tick) override;
    // Appended to the open snapshot, in call order, when inputs / outputs are
    // recorded.
    void record_input(std::string_view topic, std::span<const uint8_t> bytes) override;
    void record_output(std::string_view topic, std::span<const uint8_t> bytes) override;
    // Closes the open snapshot and keeps it, within the size limit.
    void end_tick(uint64_t duration_ns) override;

    bool snapshot_open() const override { return open_; }

    // Disables the recorder and writes its file; the path written, or the
    // error ("Recording for '<node>' has no snapshots — nothing to save" when
    // it kept nothing, or the spool's failure).
    [[nodiscard]] sys::SysResult<std::filesystem::path> finish();

    // What was kept so far, read back from the spool (for tests and tools).
    NodeRecording recording() const;
    const RecordingConfig& config() const noexcept { return config_; }
    bool enabled() const noexcept { return enabled_; }
    uint64_t bytes_recorded() const noexcept { return bytes_recorded_; }
    uint64_t snapshot_count() const noexcept;
    // The ticks of the oldest and the newest snapshot kept; none while none is.
    std::optional<TickSpan> kept_ticks() const noexcept;
    // Nothing recorded and nothing failed: finish has nothing to write, and
    // no recording is lost.
    bool nothing_to_save() const noexcept { return snapshot_count() == 0 && !spool_.failed(); }

private:
    // The offset in the spool where the kept snapshots start, and their count.
    std::pair<uint64_t, uint64_t> kept_range() const noexcept;

    NodeRecording head_;  // every field but the snapshots
    RecordingConfig config_;
    RecordingSpool spool_;
    std::chrono::steady_clock::time_point created_at_;
    uint64_t started_at_us_ = 0;
    uint64_t bytes_recorded_ = 0;
    bool enabled_ = true;

    // The open snapshot: its messages already encoded as (topic, bytes) pairs.
    bool open_ = false;
    uint64_t tick_ = 0;
    uint64_t timestamp_us_ = 0;
    std::vector<uint8_t> inputs_, outputs_;
    uint64_t input_count_ = 0, output_count_ = 0;
    uint64_t payload_bytes_ = 0;

    // With max_snapshots: spool offset and tick of the newest snapshots.
    std::deque<std::pair<uint64_t, uint64_t>> newest_;
};

}  // namespace tavik
