#include "scheduling/recording/node_recorder.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/recording_file.hpp"

namespace tavik {
namespace {

// Fixed cost counted per kept snapshot on top of its message bytes.
constexpr uint64_t kSnapshotOverheadBytes = 64;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    put_u64(out, n);
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// One (topic, bytes) pair of a snapshot's message list.
void put_message(std::vector<uint8_t>& out, std::string_view topic, std::span<const uint8_t> bytes) {
    put_bytes(out, topic.data(), topic.size());
    put_bytes(out, bytes.data(), bytes.size());
}

}  // namespace

NodeRecorder::NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config)
    : head_(NodeRecording::create(std::move(node_name), std::move(recording_id), config.session)),
      config_(std::move(config)),
      spool_(config_.session_dir()),
      created_at_(std::chrono::steady_clock::now()),
      started_at_us_(unix_time_us()) {}

void NodeRecorder::begin_tick(uint64_t tick) {
    if (!enabled_) return;
    const uint64_t interval = config_.interval == 0 ? 1 : config_.interval;
    if (tick % interval != 0) {
        open_ = false;
        return;
    }
    const auto since = std::chrono::steady_clock::now() - created_at_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    open_ = true;
    tick_ = tick;
    timestamp_us_ = started_at_us_ + (us > 0 ? static_cast<uint64_t>(us) : 0);
    inputs_.clear();
    outputs_.clear();
    input_count_ = output_count_ = payload_bytes_ = 0;
}

void NodeRecorder::record_input(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!config_.record_inputs || !open_) return;
    put_message(inputs_, topic, bytes);
    input_count_ += 1;
    payload_bytes_ += bytes.size();
}

void NodeRecorder::record_output(std::string_view topic, std::span<const uint8_t> bytes) {
    if (!config_.record_outputs || !open_) return;
    put_message(outputs_, topic, bytes);
    output_count_ += 1;
    payload_bytes_ += bytes.size();
}

void NodeRecorder::end_tick(uint64_t duration_ns) {
    if (!open_) return;
    open_ = false;
    bytes_recorded_ += payload_bytes_ + kSnapshotOverheadBytes;
    if (config_.max_bytes != 0 && bytes_recorded_ > config_.max_bytes) {
        enabled_ = false;
        return;
    }
    const uint64_t offset = spool_.size();
    // The snapshot as its record encodes it (see encode(NodeTickSnapshot)).
    std::vector<uint8_t>& out = spool_.buffer();
    const size_t snapshot_at = out.size();
    put_u64(out, tick_);
    put_u64(out, timestamp_us_);
    put_u64(out, input_count_);
    out.insert(out.end(), inputs_.begin(), inputs_.end());
    put_u64(out, output_count_);
    out.insert(out.end(), outputs_.begin(), outputs_.end());
    out.push_back(0);  // state absent
    put_u64(out, config_.record_timing ? duration_ns : 0);
    out.push_back(0);  // source_host absent
    out.push_back(0);  // is_remote false
    // Its check, extending the one before (recording_file.hpp).
    const uint32_t before = last_check_;
    const uint32_t check = snapshot_check(before, std::span<const uint8_t>(out).subspan(snapshot_at));
    uint8_t word[sizeof check];
    std::memcpy(word, &check, sizeof check);
    out.insert(out.end(), word, word + sizeof check);
    if (!spool_.commit()) {
        enabled_ = false;  // the spool's failure is reported when the recording is saved
        return;
    }
    last_check_ = check;
    if (spool_.items() == 1) head_.first_tick = tick_;
    head_.last_tick = tick_;
    if (config_.max_snapshots != 0) {
        newest_.push_back(Kept{offset, tick_, before});
        if (newest_.size() > config_.max_snapshots) newest_.pop_front();
        head_.first_tick = newest_.front().tick;
    }
}

NodeRecorder::KeptRange NodeRecorder::kept_range() const noexcept {
    if (config_.max_snapshots == 0 || newest_.empty()) return {0, spool_.items(), 0};
    return {newest_.front().offset, newest_.size(), newest_.front().check_before};
}

uint64_t NodeRecorder::snapshot_count() const noexcept { return kept_range().count; }

std::optional<TickSpan> NodeRecorder::kept_ticks() const noexcept {
    if (snapshot_count() == 0) return std::nullopt;
    return TickSpan{head_.first_tick, head_.last_tick};
}

sys::SysResult<std::filesystem::path> NodeRecorder::finish() {
    enabled_ = false;
    open_ = false;
    head_.ended_at_us = unix_time_us();
    auto path = config_.node_path(head_.node_name, head_.recording_id);
    if (spool_.failed()) return err(*spool_.failure());
    const KeptRange kept = kept_range();
    if (kept.count == 0)
        return err(sys::SysError(
            fmt::format("Recording for '{}' has no snapshots \u2014 nothing to save", head_.node_name)));
    // The snapshots go as spooled, each with its check.
    TAVIK_TRY_VOID(publish_record(path, head_, kept.count, SnapshotChecks{kept.check_before, last_check_},
                                  [&](BufferedFile& out, uint32_t&) { return spool_.copy_to(out, kept.offset); }));
    return path;
}

NodeRecording NodeRecorder::recording() const {
    NodeRecording r = head_;
    const KeptRange kept = kept_range();
    auto bytes = spool_.read_back(kept.offset);
    if (!bytes.ok()) return r;
    compact::Reader reader(bytes->data(), bytes->size());
    for (uint64_t i = 0; i < kept.count && reader.ok(); ++i) {
        r.snapshots.push_back(decode_node_tick_snapshot(reader));
        (void)reader.u32();  // its check
    }
    return r;
}

}  // namespace tavik
