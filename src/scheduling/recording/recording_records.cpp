#include "scheduling/recording/recording_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/record_file_reader.hpp"

namespace tavik {
namespace {

// Smallest encodings, which bound what a declared count may claim.
constexpr size_t kMinCountBytes = 8;                            // an empty text or sequence
constexpr size_t kMinSnapshotBytes = 8 + 8 + 8 + 8 + 1 + 8 + 1 + 1;
// Room reserved up front for a declared count; a hostile count that the file
// could just hold does not make us reserve far more memory than it has bytes.
constexpr uint64_t kMaxReserve = 4096;


void write_messages(compact::Writer& w, const RecordedMessages& m) {
    w.count(m.size());
    for (const RecordedMessage& msg : m) {
        w.string(msg.topic);
        w.byte_string(msg.bytes);
    }
}

void write_text_map(compact::Writer& w, const std::map<std::string, std::string>& m) {
    w.count(m.size());
    for (const auto& [k, v] : m) {
        w.string(k);
        w.string(v);
    }
}

void write_optional_text(compact::Writer& w, const std::optional<std::string>& s) {
    w.tag(s.has_value());
    if (s) w.string(*s);
}

template <class In>
RecordedMessages read_messages(In& r) {
    RecordedMessages m;
    const uint64_t n = r.count(2 * kMinCountBytes);
    m.reserve(reserve_for_count(n));
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        RecordedMessage msg;
        msg.topic = r.string();
        msg.bytes = r.byte_string();
        m.push_back(std::move(msg));
    }
    return m;
}

template <class In>
std::map<std::string, std::string> read_text_map(In& r) {
    std::map<std::string, std::string> m;
    const uint64_t n = r.count(2 * kMinCountBytes);
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        std::string k = r.string();
        m.insert_or_assign(std::move(k), r.string());
    }
    return m;
}

template <class In>
std::optional<std::string> read_optional_text(In& r) {
    if (!r.tag()) return std::nullopt;
    return r.string();
}

template <class In>
std::optional<uint64_t> read_optional_u64(In& r) {
    if (!r.tag()) return std::nullopt;
    return r.u64();
}

// The byte after a session record's annotation. Required (and with node
// ticks): a boolean, whose absence is an early end, and always 1: the
// versions that always write it save a session only once each node it names
// saved a file (a file lost since is missing, never left out), so a 0 there
// is damage that would have a replay leave nodes out. Optional: absent in
// earlier versions' files (which end there), and only 1 counts, so that
// whatever an earlier file held after its record still reads as it did.
template <class In>
bool read_node_files_complete(In& r, SessionTail tail) {
    if (tail != SessionTail::Optional) {
        const bool complete = r.boolean();
        if (r.ok() && !complete)
            r.fail("its node_files_complete flag is cleared, which no session of its container version is saved "
                   "with");
        return complete;
    }
    if (!r.ok() || r.remaining() == 0) return false;
    return r.u8() == 1;
}

// A session record's node ticks, in the files that hold them; a first tick
// past the last is not a span.
template <class In>
std::optional<TickSpan> read_node_ticks(In& r, SessionTail tail) {
    if (tail != SessionTail::WithNodeTicks || !r.tag()) return std::nullopt;
    TickSpan span;
    span.first = r.u64();
    span.last = r.u64();
    if (r.ok() && span.first > span.last)
        r.fail(fmt::format("its node ticks run from {} back to {}", span.first, span.last));
    return span;
}

}  // namespace

size_t reserve_for_count(uint64_t n) { return static_cast<size_t>(std::min(n, kMaxReserve)); }

NodeRecording NodeRecording::create(std::string node_name, std::string recording_id, std::string session) {
    NodeRecording r;
    r.recording_id = std::move(recording_id);
    r.node_name = std::move(node_name);
    r.session = std::move(session);
    r.started_at_us = unix_time_us();
    return r;
}

SchedulerRecording SchedulerRecording::create(std::string recording_id, std::string session) {
    SchedulerRecording r;
    r.recording_id = std::move(recording_id);
    r.session = std::move(session);
    r.started_at_us = unix_time_us();
    r.node_files_complete = true;
    return r;
}

void SnapshotTicks::add(uint64_t tick, uint64_t timestamp_us) noexcept {
    if (count == 0) {
        first = lowest = highest = tick;
    } else {
        lowest = std::min(lowest, tick);
        highest = std::max(highest, tick);
        if (!tick_falls && tick < last) tick_falls = Fall{count, tick, last};
        if (!time_falls && timestamp_us < last_timestamp_us_)
            time_falls = Fall{count, timestamp_us, last_timestamp_us_};
    }
    last = tick;
    last_timestamp_us_ = timestamp_us;
    count += 1;
}

SnapshotTicks SnapshotTicks::of(const std::vector<NodeTickSnapshot>& snapshots) noexcept {
    SnapshotTicks ticks;
    for (const NodeTickSnapshot& s : snapshots) ticks.add(s.tick, s.timestamp_us);
    return ticks;
}

void SchedulerRecording::add_node_recording(std::string node_name, std::string file_name) {
    node_files.insert_or_assign(std::move(node_name), std::move(file_name));
}

void encode(compact::Writer& w, const NodeTickSnapshot& s) {
    w.u64(s.tick);
    w.u64(s.timestamp_us);
    write_messages(w, s.inputs);
    write_messages(w, s.outputs);
    w.tag(s.state.has_value());
    if (s.state) w.byte_string(*s.state);
    w.u64(s.duration_ns);
    write_optional_text(w, s.source_host);
    w.boolean(s.is_remote);
}

void encode_head(compact::Writer& w, const NodeRecording& r, uint64_t count) {
    w.u32(r.format_version);
    w.string(r.recording_id);
    w.string(r.node_name);
    w.string(r.session);
    w.u64(r.started_at_us);
    w.tag(r.ended_at_us.has_value());
    if (r.ended_at_us) w.u64(*r.ended_at_us);
    w.u64(r.first_tick);
    w.u64(r.last_tick);
    w.count(count);
}

void encode_tail(compact::Writer& w, const NodeRecording& r) {
    write_optional_text(w, r.annotation);
    write_text_map(w, r.metadata);
}

void encode(compact::Writer& w, const NodeRecording& r) {
    encode_head(w, r, r.snapshots.size());
    for (const auto& s : r.snapshots) encode(w, s);
    encode_tail(w, r);
}

void encode_head(compact::Writer& w, const SchedulerRecording& r, uint64_t count) {
    w.string(r.recording_id);
    w.string(r.session);
    w.u64(r.started_at_us);
    w.tag(r.ended_at_us.has_value());
    if (r.ended_at_us) w.u64(*r.ended_at_us);
    w.u64(r.total_ticks);
    write_text_map(w, r.node_files);
    w.count(count);
}

void encode_tail(compact::Writer& w, const SchedulerRecording& r) {
    write_optional_text(w, r.annotation);
    w.u8(r.node_files_complete ? 1 : 0);
    w.tag(r.node_ticks.has_value());
    if (r.node_ticks) {
        w.u64(r.node_ticks->first);
        w.u64(r.node_ticks->last);
    }
}

void encode_step(compact::Writer& w, const std::vector<std::string>& names) {
    w.count(names.size());
    for (const auto& name : names) w.string(name);
}

void encode(compact::Writer& w, const SchedulerRecording& r) {
    encode_head(w, r, r.execution_order.size());
    for (const auto& step : r.execution_order) encode_step(w, step);
    encode_tail(w, r);
}

template <class In>
NodeTickSnapshot decode_node_tick_snapshot(In& r) {
    NodeTickSnapshot s;
    s.tick = r.u64();
    s.timestamp_us = r.u64();
    s.inputs = read_messages(r);
    s.outputs = read_messages(r);
    if (r.tag()) s.state = r.byte_string();
    s.duration_ns = r.u64();
    s.source_host = read_optional_text(r);
    s.is_remote = r.boolean();
    return s;
}

template <class In>
uint64_t decode_node_head(In& r, NodeRecording& rec, size_t snapshot_extra_bytes) {
    rec.format_version = r.u32();
    rec.recording_id = r.string();
    rec.node_name = r.string();
    rec.session = r.string();
    rec.started_at_us = r.u64();
    rec.ended_at_us = read_optional_u64(r);
    rec.first_tick = r.u64();
    rec.last_tick = r.u64();
    return r.count(kMinSnapshotBytes + snapshot_extra_bytes);
}

template <class In>
void decode_node_tail(In& r, NodeRecording& rec) {
    rec.annotation = read_optional_text(r);
    rec.metadata = read_text_map(r);
}

template <class In>
SchedulerRecording decode_scheduler_recording(In& r, SessionTail tail) {
    SchedulerRecording rec;
    rec.recording_id = r.string();
    rec.session = r.string();
    rec.started_at_us = r.u64();
    rec.ended_at_us = read_optional_u64(r);
    rec.total_ticks = r.u64();
    rec.node_files = read_text_map(r);
    const uint64_t steps = r.count(kMinCountBytes);
    rec.execution_order.reserve(reserve_for_count(steps));
    for (uint64_t i = 0; i < steps && r.ok(); ++i) {
        std::vector<std::string> step;
        const uint64_t names = r.count(kMinCountBytes);
        step.reserve(reserve_for_count(names));
        for (uint64_t j = 0; j < names && r.ok(); ++j) step.push_back(r.string());
        rec.execution_order.push_back(std::move(step));
    }
    rec.annotation = read_optional_text(r);
    rec.node_files_complete = read_node_files_complete(r, tail);
    rec.node_ticks = read_node_ticks(r, tail);
    return rec;
}

template NodeTickSnapshot decode_node_tick_snapshot(compact::Reader&);
template NodeTickSnapshot decode_node_tick_snapshot(RecordFileReader&);
template uint64_t decode_node_head(compact::Reader&, NodeRecording&, size_t);
template uint64_t decode_node_head(RecordFileReader&, NodeRecording&, size_t);
template void decode_node_tail(RecordFileReader&, NodeRecording&);
template SchedulerRecording decode_scheduler_recording(RecordFileReader&, SessionTail);

}  // namespace tavik
