#include "scheduling/recording/node_recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "sys/current_pid.hpp"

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

// The spooled snapshots, each after its length (u64), given in chunks of
// any size and written to `out` without their lengths, each followed by its
// check (recording_file.hpp), gathered into writes of 64 KiB or more.
class SpooledSnapshots {
public:
    static constexpr size_t kWriteBytes = 64 * 1024;

    explicit SpooledSnapshots(BufferedFile& out) : out_(out) { pending_.reserve(kWriteBytes + 64); }

    sys::SysResult<void> take(std::span<const uint8_t> b) {
        while (!b.empty()) {
            if (left_ == 0) {
                // Its length, which a chunk may cut.
                const size_t k = std::min(b.size(), sizeof length_ - length_have_);
                std::memcpy(length_ + length_have_, b.data(), k);
                length_have_ += k;
                b = b.subspan(k);
                if (length_have_ == sizeof length_) std::memcpy(&left_, length_, sizeof left_);
                continue;
            }
            const auto bytes = b.first(static_cast<size_t>(std::min<uint64_t>(left_, b.size())));
            check_ = snapshot_check(check_, bytes);
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            left_ -= bytes.size();
            b = b.subspan(bytes.size());
            if (left_ == 0) {
                length_have_ = 0;
                const auto* word = reinterpret_cast<const uint8_t*>(&check_);
                pending_.insert(pending_.end(), word, word + sizeof check_);
            }
            if (pending_.size() >= kWriteBytes) TAVIK_TRY_VOID(write_pending());
        }
        return {};
    }
    // Writes what is gathered; an error when a snapshot begun did not end.
    sys::SysResult<void> finish() {
        if (left_ != 0 || length_have_ != 0) return err(sys::SysError("recording spool ended inside a snapshot", EIO));
        return write_pending();
    }
    uint32_t last_check() const noexcept { return check_; }

private:
    sys::SysResult<void> write_pending() {
        TAVIK_TRY_VOID(out_.write(std::string_view(reinterpret_cast<const char*>(pending_.data()), pending_.size())));
        pending_.clear();
        return {};
    }

    BufferedFile& out_;
    std::vector<uint8_t> pending_;
    uint8_t length_[sizeof(uint64_t)] = {};
    size_t length_have_ = 0;
    uint64_t left_ = 0;   // bytes of the snapshot begun still to come
    uint32_t check_ = 0;  // the last snapshot's
};

}  // namespace

NodeRecorder::NodeRecorder(std::string node_name, std::string recording_id, RecordingConfig config,
                           uint64_t set_backs_base)
    : head_(NodeRecording::create(std::move(node_name), std::move(recording_id), config.session)),
      config_(std::move(config)),
      spool_(config_.session_dir()),
      created_at_(std::chrono::steady_clock::now()),
      started_at_us_(head_.started_at_us),
      set_backs_base_(set_backs_base),
      process_(sys::process_token()) {}

uint64_t NodeRecorder::elapsed_us() const {
    const auto since = std::chrono::steady_clock::now() - created_at_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

void NodeRecorder::adopt_locked() {
    if (process_ == sys::process_token()) return;
    process_ = sys::process_token();
    // The lock was taken by the forking thread, so no other thread was
    // changing the recorder at the fork, unless one kept it past the fork's
    // wait: then what the copy holds may be half changed.
    if (!mutex_.held_through_fork()) {
        not_whole_ = true;
        enabled_ = false;
        open_ = false;
        return;
    }
    if (open_ && !running_) open_ = false;  // its node's code never began that tick
    fork_tick_ = open_;
}

void NodeRecorder::keep_fork_tick_locked() {
    // How long that tick took is not known here: it keeps no duration.
    if (open_ && fork_tick_) end_tick_locked(0);
}

void NodeRecorder::take_over() {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    keep_fork_tick_locked();
}

void NodeRecorder::rename(std::string recording_id) {
    const std::lock_guard lock(mutex_);
    head_.recording_id = std::move(recording_id);
}

void NodeRecorder::begin_tick(uint64_t tick, uint64_t set_backs) {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    keep_fork_tick_locked();
    if (!enabled_) return;
    const uint64_t interval = config_.interval == 0 ? 1 : config_.interval;
    // No replay could end after the last tick there is: it is not recorded.
    if (tick % interval != 0 || tick == std::numeric_limits<uint64_t>::max()) {
        open_ = false;
        return;
    }
    open_ = true;
    running_ = false;
    tick_ = tick;
    set_backs_ = set_backs > set_backs_base_ ? set_backs - set_backs_base_ : 0;
    // Each snapshot later than the one before: a node that ticks twice in a
    // microsecond still has two stamps.
    timestamp_us_ = started_at_us_ + elapsed_us();
    if (last_stamp_us_ && timestamp_us_ <= *last_stamp_us_) timestamp_us_ = *last_stamp_us_ + 1;
    inputs_.clear();
    outputs_.clear();
    input_count_ = output_count_ = payload_bytes_ = 0;
}

void NodeRecorder::tick_started() noexcept {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    running_ = open_;
}

void NodeRecorder::drop_tick() noexcept {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    open_ = false;
}

void NodeRecorder::record_input(std::string_view topic, std::span<const uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    if (!config_.record_inputs || !open_) return;
    running_ = true;
    put_message(inputs_, topic, bytes);
    input_count_ += 1;
    payload_bytes_ += bytes.size();
}

void NodeRecorder::record_output(std::string_view topic, std::span<const uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    if (!config_.record_outputs || !open_) return;
    running_ = true;
    put_message(outputs_, topic, bytes);
    output_count_ += 1;
    payload_bytes_ += bytes.size();
}

void NodeRecorder::end_tick(uint64_t duration_ns) {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    end_tick_locked(duration_ns);
}

void NodeRecorder::end_tick_locked(uint64_t duration_ns) {
    if (!open_) return;
    open_ = false;
    fork_tick_ = false;
    bytes_recorded_ += payload_bytes_ + kSnapshotOverheadBytes;
    if (config_.max_bytes != 0 && bytes_recorded_ > config_.max_bytes) {
        enabled_ = false;
        return;
    }
    const uint64_t offset = spool_.size();
    // The snapshot as its record encodes it (see encode(NodeTickSnapshot)),
    // after its length.
    std::vector<uint8_t>& out = spool_.buffer();
    const size_t length_at = out.size();
    put_u64(out, 0);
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
    const uint64_t length = out.size() - length_at - sizeof(uint64_t);
    std::memcpy(out.data() + length_at, &length, sizeof length);
    if (!spool_.commit()) {
        enabled_ = false;  // the spool's failure is reported when the recording is saved
        return;
    }
    const uint64_t index = spool_.items() - 1;
    last_stamp_us_ = timestamp_us_;
    if (index == 0) {
        head_.first_tick = lowest_ = highest_ = tick_;
    } else {
        lowest_ = std::min(lowest_, tick_);
        highest_ = std::max(highest_, tick_);
    }
    head_.last_tick = tick_;
    if (set_backs_ != (marks_.empty() ? 0 : marks_.back().set_backs)) marks_.push_back({index, set_backs_});
    if (config_.max_snapshots != 0) {
        newest_.push_back(Kept{offset, index, tick_});
        if (newest_.size() > config_.max_snapshots) newest_.pop_front();
        head_.first_tick = newest_.front().tick;
    }
}

std::pair<uint64_t, uint64_t> NodeRecorder::kept_range() const noexcept {
    if (config_.max_snapshots == 0 || newest_.empty()) return {0, spool_.items()};
    return {newest_.front().offset, newest_.size()};
}

uint64_t NodeRecorder::first_kept() const noexcept {
    return config_.max_snapshots == 0 || newest_.empty() ? 0 : newest_.front().index;
}

std::vector<SetBackMark> NodeRecorder::kept_marks() const {
    const uint64_t first = first_kept();
    std::vector<SetBackMark> out;
    uint64_t before = 0;
    size_t j = 0;
    for (; j < marks_.size() && marks_[j].snapshot <= first; ++j) before = marks_[j].set_backs;
    if (before != 0) out.push_back({0, before});
    for (; j < marks_.size(); ++j) out.push_back({marks_[j].snapshot - first, marks_[j].set_backs});
    return out;
}

uint64_t NodeRecorder::snapshot_count() const noexcept { return kept_range().second; }

std::optional<TickSpan> NodeRecorder::kept_ticks() const noexcept {
    if (snapshot_count() == 0) return std::nullopt;
    if (config_.max_snapshots == 0 || newest_.empty()) return TickSpan{lowest_, highest_};
    TickSpan span{newest_.front().tick, newest_.front().tick};
    for (const Kept& k : newest_) {
        span.first = std::min(span.first, k.tick);
        span.last = std::max(span.last, k.tick);
    }
    return span;
}

std::string NodeRecorder::file_name() const { return node_file_name(head_.node_name, head_.recording_id); }

sys::SysResult<std::filesystem::path> NodeRecorder::finish() {
    const std::lock_guard lock(mutex_);
    adopt_locked();
    keep_fork_tick_locked();
    enabled_ = false;
    finished_ = true;
    open_ = false;
    if (not_whole_)
        return err(sys::SysError(fmt::format(
            "the recording of '{}' was being written on another thread as this process was forked, so its copy "
            "here is not whole",
            head_.node_name)));
    // Its end on the clock its snapshots were stamped with: none lies past it.
    const uint64_t end = started_at_us_ + elapsed_us();
    head_.ended_at_us = last_stamp_us_ ? std::max(end, *last_stamp_us_) : end;
    auto path = config_.node_path(head_.node_name, head_.recording_id);
    if (spool_.failed()) return err(*spool_.failure());
    const auto [from, count] = kept_range();
    if (count == 0)
        return err(sys::SysError(
            fmt::format("Recording for '{}' has no snapshots \u2014 nothing to save", head_.node_name)));
    const std::vector<SetBackMark> marks = kept_marks();
    // The snapshots go as spooled, each without its length and with its check.
    TAVIK_TRY_VOID(publish_record(path, head_, count, marks,
                                  [&](BufferedFile& out, uint32_t& last) -> sys::SysResult<void> {
                                      SpooledSnapshots snapshots(out);
                                      TAVIK_TRY_VOID(spool_.each_chunk(from, [&](std::span<const uint8_t> b) {
                                          return snapshots.take(b);
                                      }));
                                      TAVIK_TRY_VOID(snapshots.finish());
                                      last = snapshots.last_check();
                                      return {};
                                  }));
    return path;
}

NodeRecording NodeRecorder::recording() const {
    NodeRecording r = head_;
    const auto [from, count] = kept_range();
    auto bytes = spool_.read_back(from);
    if (!bytes.ok()) return r;
    compact::Reader reader(bytes->data(), bytes->size());
    const std::vector<SetBackMark> marks = kept_marks();
    size_t mark = 0;
    for (uint64_t i = 0; i < count && reader.ok(); ++i) {
        (void)reader.u64();  // its length
        NodeTickSnapshot s = decode_node_tick_snapshot(reader);
        while (mark < marks.size() && marks[mark].snapshot <= i) ++mark;
        s.set_backs = mark == 0 ? 0 : marks[mark - 1].set_backs;
        r.snapshots.push_back(std::move(s));
    }
    return r;
}

}  // namespace tavik
