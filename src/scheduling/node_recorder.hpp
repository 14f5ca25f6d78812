// NodeRecorder: records one node's ticks (the bytes it read and wrote on its
// topics, a time stamp and the tick's duration) into a NodeRecording, saved
// by `finish` to the node's file in the session directory.
//
// Per tick the owner of the node calls begin_tick, then any number of
// record_input / record_output, then end_tick. None of them can fail: a tick
// that is not recorded (not a multiple of the interval, recorder disabled)
// simply keeps nothing. Passing the size limit disables the recorder; what it
// kept so far is still saved.
//
// Used only by the thread that owns the node at the moment; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scheduling/recording_config.hpp"
#include "scheduling/recording_records.hpp"
#include "scheduling/tick_recorder.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class NodeRecorder final : public TickRecorder {
public:
    NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config);

    // Opens a snapshot when `tick` is a multiple of the interval; otherwise
    // drops any open one.
    void begin_tick(uint64_t tick) override;
    // Kept (replacing an earlier value of the topic) when a snapshot is open
    // and inputs / outputs are recorded.
    void record_input(std::string_view topic, std::span<const uint8_t> bytes) override;
    void record_output(std::string_view topic, std::span<const uint8_t> bytes) override;
    // Closes the open snapshot and keeps it, within the size limit.
    void end_tick(uint64_t duration_ns) override;

    // True while a snapshot is open (the tick is being recorded).
    bool recording_tick() const noexcept { return current_.has_value(); }
    bool snapshot_open() const override { return recording_tick(); }

    // Disables the recorder and writes its file; the path written, or the
    // error ("Recording for '<node>' has no snapshots — nothing to save" when
    // it kept nothing).
    [[nodiscard]] sys::SysResult<std::filesystem::path> finish();

    const NodeRecording& recording() const noexcept { return recording_; }
    const RecordingConfig& config() const noexcept { return config_; }
    bool enabled() const noexcept { return enabled_; }
    uint64_t bytes_recorded() const noexcept { return bytes_recorded_; }
    size_t capacity_hint() const noexcept { return capacity_hint_; }

private:
    NodeRecording recording_;
    RecordingConfig config_;
    std::optional<NodeTickSnapshot> current_;
    std::chrono::steady_clock::time_point created_at_;
    uint64_t started_at_us_ = 0;
    uint64_t bytes_recorded_ = 0;
    size_t capacity_hint_ = 0;
    bool enabled_ = true;
};

}  // namespace tavik
