/*
 * Records snapshots of a node's input and output messages, tick by tick. begin_tick opens a
 * snapshot for each sampled tick, and record_input and record_output fill it. end_tick stamps the
 * duration and keeps the recording within its byte and count limits, and finish writes the
 * recording to its file. Once recording is disabled by the byte limit or by finish, begin_tick
 * opens no new snapshots.
 */
#include "scheduling/node_recorder.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "scheduling/recording_file.hpp"
#include "scheduling/unix_time.hpp"

namespace tavik {
namespace {

// Fixed cost counted per kept snapshot on top of its message bytes.
constexpr uint64_t kSnapshotOverheadBytes = 64;

uint64_t payload_bytes(const TopicBytes& m) {
    uint64_t n = 0;
    for (const auto& [topic, bytes] : m) n += bytes.size();
    return n;
}

}  // namespace

NodeRecorder::NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config)
    : recording_(NodeRecording::create(std::move(node_name), std::move(recording_id), config.session)),
      config_(std::move(config)),
      created_at_(std::chrono::steady_clock::now()),
      started_at_us_(unix_time_us()) {}

void NodeRecorder::begin_tick(uint64_t tick) {
    if (!enabled_) return;
    // An interval of 0 acts as 1, so every tick is recorded. With an interval of 5, ticks 0, 5 and
    // 10 are recorded, and every other tick clears the open snapshot so its messages are dropped.
    const uint64_t interval = config_.interval == 0 ? 1 : config_.interval;
    if (tick % interval != 0) {
        current_.reset();
        return;
    }
    const auto since = std::chrono::steady_clock::now() - created_at_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    NodeTickSnapshot s;
    s.tick = tick;
    // The timestamp is the wall-clock start plus the steady time since construction, so later
    // wall-clock jumps do not move it. A non-positive elapsed time adds nothing.
    s.timestamp_us = started_at_us_ + (us > 0 ? static_cast<uint64_t>(us) : 0);
    current_ = std::move(s);
}

void NodeRecorder::record_input(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!config_.record_inputs || !current_) return;
    // A topic written twice in one tick keeps only its last message.
    current_->inputs.insert_or_assign(std::string(topic), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void NodeRecorder::record_output(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!config_.record_outputs || !current_) return;
    current_->outputs.insert_or_assign(std::string(topic), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void NodeRecorder::end_tick(uint64_t duration_ns) {
    if (!current_) return;
    NodeTickSnapshot s = std::move(*current_);
    current_.reset();
    if (config_.record_timing) s.duration_ns = duration_ns;
    // The hint is taken from the first snapshot ending with any inputs or outputs. Empty snapshots
    // leave it at 0.
    if (capacity_hint_ == 0) capacity_hint_ = std::max(s.inputs.size(), s.outputs.size());
    // Bytes count every snapshot that ends, including those later erased by max_snapshots. The
    // snapshot that crosses max_bytes is discarded, and recording stops with no way back on.
    bytes_recorded_ += payload_bytes(s.inputs) + payload_bytes(s.outputs) + kSnapshotOverheadBytes;
    if (config_.max_bytes != 0 && bytes_recorded_ > config_.max_bytes) {
        enabled_ = false;
        return;
    }
    auto& snaps = recording_.snapshots;
    if (snaps.empty()) recording_.first_tick = s.tick;
    recording_.last_tick = s.tick;
    snaps.push_back(std::move(s));
    // Beyond max_snapshots the oldest are erased. For example, with a limit of 100 and 101 held,
    // one is erased and first_tick moves to the new oldest.
    if (config_.max_snapshots != 0 && snaps.size() > config_.max_snapshots) {
        snaps.erase(snaps.begin(), snaps.begin() + static_cast<std::ptrdiff_t>(snaps.size() - config_.max_snapshots));
        recording_.first_tick = snaps.front().tick;
    }
}

sys::SysResult<std::filesystem::path> NodeRecorder::finish() {
    enabled_ = false;
    recording_.ended_at_us = unix_time_us();
    auto path = config_.node_path(recording_.node_name, recording_.recording_id);
    // A recording with no snapshots is not saved and comes back as an error, though recording has
    // stopped either way.
    if (recording_.snapshots.empty())
        return err(sys::SysError(
            fmt::format("Recording for '{}' has no snapshots \u2014 nothing to save", recording_.node_name)));
    TAVIK_TRY_VOID(save_with_compression(recording_, path));
    return path;
}

}  // namespace tavik
