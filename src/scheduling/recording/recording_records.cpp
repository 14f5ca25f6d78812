/*
 * Encodes and decodes recording records in the compact encoding: a node recording as a head, its
 * snapshots and a tail, and a session record as a head, its execution steps and a tail whose last
 * fields depend on the container version. Writers take a compact::Writer. Readers are templates
 * built for compact::Reader and RecordFileReader, and only the file reader notes where head fields
 * begin. Each count is read against the smallest encoding of one entry, and the memory reserved
 * for it is capped by reserve_for_count. Heads and tails are separate functions, so callers can
 * write or read snapshots one at a time between them.
 */
#include "scheduling/recording/recording_records.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "core/unix_time.hpp"
#include "scheduling/recording/record_file_reader.hpp"

namespace tavik {
namespace {

// Smallest encodings, which bound what a declared count may claim.
constexpr size_t kMinCountBytes = 8;                            // an empty text or sequence
// Tick, time stamp, two message counts, state tag, duration, source_host tag and is_remote byte:
// 8+8+8+8+1+8+1+1 = 43 bytes for a snapshot with no messages, state or host.
constexpr size_t kMinSnapshotBytes = 8 + 8 + 8 + 8 + 1 + 8 + 1 + 1;
// Room reserved up front for a declared count; a hostile count that the file
// could just hold does not make us reserve far more memory than it has bytes.
constexpr uint64_t kMaxReserve = 4096;


// Every message is kept in order as a count, then topic and bytes pairs, which is the same layout
// as a map, so version 1 files decode through read_messages unchanged.
void write_messages(compact::Writer& w, const RecordedMessages& m) {
    w.count(m.size());
    for (const RecordedMessage& msg : m) {
        w.string(msg.topic);
        w.byte_string(msg.bytes);
    }
}

// std::map walks its keys in sorted order, so equal maps always encode to equal bytes.
void write_text_map(compact::Writer& w, const std::map<std::string, std::string>& m) {
    w.count(m.size());
    for (const auto& [k, v] : m) {
        w.string(k);
        w.string(v);
    }
}

// A tag byte, then the text only when the tag is set.
void write_optional_text(compact::Writer& w, const std::optional<std::string>& s) {
    w.tag(s.has_value());
    if (s) w.string(*s);
}

template <class In>
RecordedMessages read_messages(In& r) {
    RecordedMessages m;
    // Each message holds at least two empty sequences (2 * 8 = 16 bytes), which bounds what n may
    // claim.
    const uint64_t n = r.count(2 * kMinCountBytes);
    m.reserve(reserve_for_count(n));
    // Stops at the first failed read, so a damaged count does not drive n empty iterations.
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
        // The key is read in its own statement so that it comes before its value; a key repeated
        // in the file keeps its last value.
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
        // Required tails treat a missing byte as an early end, and any value that reads as false
        // is refused.
        const bool complete = r.boolean("node_files_complete flag");
        if (r.ok() && !complete)
            r.fail("its node_files_complete flag is cleared, which no session of its container version is saved "
                   "with");
        return complete;
    }
    // In an optional tail, a failed reader or no byte left means false, and any byte but 1 also
    // counts as false.
    if (!r.ok() || r.remaining() == 0) return false;
    return r.u8() == 1;
}

// A session record's node ticks, in the files that hold them; a first tick
// past the last is not a span.
template <class In>
std::optional<TickSpan> read_node_ticks(In& r, SessionTail tail) {
    // Node ticks exist only in WithNodeTicks and WithSetBacks tails; other tails return no span
    // without reading anything.
    if (tail != SessionTail::WithNodeTicks && tail != SessionTail::WithSetBacks) return std::nullopt;
    const uint64_t tag_at = r.offset();
    if (!r.tag("node_ticks tag")) {
        // In a record whose bytes match its check: node ticks that follow a
        // tag saying none (and the set-backs after them) end the record at
        // its check, where without them it does not.
        if (r.ok() && r.ends_before_check() && r.remaining() >= 2 * sizeof(uint64_t)) {
            // Example with a WithSetBacks tail: 40 bytes left after the tag are two ticks (16), a
            // count of 1 (8) and one set-back (16). So with = 24, the peeked count is 1, and 8 +
            // 16 * 1 = 24 makes the record whole. The `with / 16` bound keeps 16 * count from
            // overflowing.
            const uint64_t with = r.remaining() - 2 * sizeof(uint64_t);
            const std::optional<uint64_t> set_backs = r.peek_u64(2 * sizeof(uint64_t));
            const bool whole = tail == SessionTail::WithNodeTicks
                                   ? with == 0
                                   : set_backs && *set_backs <= with / 16 && with == 8 + 16 * *set_backs;
            if (whole)
                r.fail_at(tag_at, fmt::format("its node_ticks tag (at byte {}) reads 0, but its node ticks follow it "
                                              "(bytes {}-{}): the record reads whole to its checksum only with them",
                                              tag_at, tag_at + 1, tag_at + 16));
        }
        return std::nullopt;
    }
    TickSpan span;
    span.first = r.u64("first of its node_ticks");
    span.last = r.u64("last of its node_ticks");
    // Equal first and last ticks are accepted as a one-tick span.
    if (r.ok() && span.first > span.last)
        r.fail(fmt::format("its node ticks run from {} back to {}", span.first, span.last));
    return span;
}

// A session record's set-backs, in the files that hold them: each from a
// tick to one below it.
template <class In>
std::vector<TickSetBack> read_set_backs(In& r, SessionTail tail) {
    std::vector<TickSetBack> out;
    if (tail != SessionTail::WithSetBacks) return out;
    // Each set-back is two u64s, so it takes 16 bytes.
    const uint64_t n = r.count(2 * sizeof(uint64_t), "count of its set_backs");
    out.reserve(reserve_for_count(n));
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        const uint64_t at = r.offset();
        TickSetBack b;
        b.from = r.u64("set-back's from tick");
        b.to = r.u64("set-back's to tick");
        // The to tick must be strictly below the from tick: from 5 to 5 or from 5 to 7 is refused
        // at the set-back's first byte.
        if (r.ok() && b.to >= b.from) {
            r.fail_at(at, fmt::format("its set-back {} (bytes {}-{}) sets the tick count from {} to {}, which is not "
                                      "back",
                                      i, at, at + 15, b.from, b.to));
        }
        out.push_back(b);
    }
    return out;
}

}  // namespace

// Caps what is reserved up front at 4096 entries: a count of 1,000,000 reserves 4096, and the
// vector grows past that only as entries are actually read.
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
    // A new session starts with the flag set, so its tail writes the byte 1 that required tails
    // insist on.
    r.node_files_complete = true;
    return r;
}

// A mark is recorded wherever a snapshot's set_backs differs from the last mark's value, which
// starts at 0. Example: set_backs 0,0,1,1,3 gives marks {2,1} and {4,3}, while a recording that
// never set back gives none.
std::vector<SetBackMark> set_back_marks(const std::vector<NodeTickSnapshot>& snapshots) {
    std::vector<SetBackMark> marks;
    for (uint64_t i = 0; i < snapshots.size(); ++i) {
        const uint64_t before = marks.empty() ? 0 : marks.back().set_backs;
        if (snapshots[i].set_backs != before) marks.push_back({i, snapshots[i].set_backs});
    }
    return marks;
}

// Keeps the first, last, lowest and highest tick with their places. It also keeps stretches of
// consecutive snapshots that share one set_backs value, each with its own lowest and highest
// place.
void SnapshotTicks::add(uint64_t tick, uint64_t set_backs, uint64_t at) noexcept {
    const SnapshotPlace here{count, at, tick};
    if (count == 0) {
        first = lowest = highest = tick;
        lowest_at = highest_at = here;
    } else {
        // Strict comparisons keep the earliest place when ticks tie.
        if (tick < lowest) {
            lowest = tick;
            lowest_at = here;
        }
        if (tick > highest) {
            highest = tick;
            highest_at = here;
        }
    }
    // A value that comes back after a different one starts a new stretch rather than rejoining the
    // earlier one.
    if (stretches.empty() || stretches.back().set_backs != set_backs) {
        stretches.push_back(Stretch{set_backs, here, here, here});
    } else {
        Stretch& s = stretches.back();
        if (tick < s.lowest.tick) s.lowest = here;
        if (tick > s.highest.tick) s.highest = here;
    }
    last = tick;
    count += 1;
}

void SchedulerRecording::add_node_recording(std::string node_name, std::string file_name) {
    // Naming a node again replaces the file name recorded for it.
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

// The count comes last, so a caller can write exactly `count` snapshots right after the head.
void encode_head(compact::Writer& w, const NodeRecording& r, uint64_t count, std::span<const SetBackMark> marks,
                 uint32_t version) {
    w.u32(r.format_version);
    w.string(r.recording_id);
    w.string(r.node_name);
    w.string(r.session);
    w.u64(r.started_at_us);
    w.tag(r.ended_at_us.has_value());
    if (r.ended_at_us) w.u64(*r.ended_at_us);
    w.u64(r.first_tick);
    w.u64(r.last_tick);
    // Marks are written only by versions that record set-backs. decode_node_head reads them under
    // the same version test, so that both sides keep the same byte positions.
    if (version >= kSetBackRecordingVersion) {
        w.count(marks.size());
        for (const SetBackMark& m : marks) {
            w.u64(m.snapshot);
            w.u64(m.set_backs);
        }
    }
    w.count(count);
}

void encode_tail(compact::Writer& w, const NodeRecording& r) {
    write_optional_text(w, r.annotation);
    write_text_map(w, r.metadata);
}

// Marks are derived from the snapshots themselves, so the head and the snapshots written after it
// always agree.
void encode(compact::Writer& w, const NodeRecording& r, uint32_t version) {
    const std::vector<SetBackMark> marks = set_back_marks(r.snapshots);
    encode_head(w, r, r.snapshots.size(), marks, version);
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

void encode_tail(compact::Writer& w, const SchedulerRecording& r, uint32_t version) {
    write_optional_text(w, r.annotation);
    // The flag is always written as one byte; read_node_files_complete reads it as a boolean or a
    // u8, depending on the tail.
    w.u8(r.node_files_complete ? 1 : 0);
    w.tag(r.node_ticks.has_value());
    if (r.node_ticks) {
        w.u64(r.node_ticks->first);
        w.u64(r.node_ticks->last);
    }
    // The tail fields are written in the order decode_scheduler_recording reads them: annotation,
    // flag, node ticks, set-backs.
    if (version >= kSetBackRecordingVersion) {
        w.count(r.set_backs.size());
        for (const TickSetBack& b : r.set_backs) {
            w.u64(b.from);
            w.u64(b.to);
        }
    }
}

void encode_step(compact::Writer& w, const std::vector<std::string>& names) {
    w.count(names.size());
    for (const auto& name : names) w.string(name);
}

void encode(compact::Writer& w, const SchedulerRecording& r, uint32_t version) {
    encode_head(w, r, r.execution_order.size());
    for (const auto& step : r.execution_order) encode_step(w, step);
    encode_tail(w, r, version);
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
uint64_t decode_node_head(In& r, NodeRecording& rec, size_t snapshot_extra_bytes, uint32_t version,
                          std::vector<SetBackMark>* marks, NodeHeadPlaces* places) {
    // Where each field begins, read from a file.
    auto here = [&](uint64_t NodeHeadPlaces::*field) {
        // Places are recorded only when decoding from a file and only when the caller asked for
        // them; the compact::Reader instance skips this step.
        if constexpr (std::is_same_v<In, RecordFileReader>) {
            if (places != nullptr) places->*field = r.offset();
        }
    };
    rec.format_version = r.u32();
    rec.recording_id = r.string();
    rec.node_name = r.string();
    rec.session = r.string();
    here(&NodeHeadPlaces::started_at);
    rec.started_at_us = r.u64();
    here(&NodeHeadPlaces::ended_tag_at);
    if (r.tag()) {
        here(&NodeHeadPlaces::ended_at);
        rec.ended_at_us = r.u64();
    } else {
        rec.ended_at_us.reset();
    }
    here(&NodeHeadPlaces::first_tick_at);
    rec.first_tick = r.u64();
    here(&NodeHeadPlaces::last_tick_at);
    rec.last_tick = r.u64();
    if (version >= kSetBackRecordingVersion) {
        here(&NodeHeadPlaces::marks_at);
        // Marks are read even when `marks` is null, so that the reader still moves past them.
        const uint64_t n = r.count(2 * sizeof(uint64_t));
        if (marks != nullptr) marks->reserve(reserve_for_count(n));
        for (uint64_t i = 0; i < n && r.ok(); ++i) {
            SetBackMark m;
            m.snapshot = r.u64();
            m.set_backs = r.u64();
            if (marks != nullptr) marks->push_back(m);
        }
    }
    here(&NodeHeadPlaces::count_at);
    // `snapshot_extra_bytes` is added to the 43-byte smallest snapshot to cover whatever the file
    // holds after each snapshot.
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
    const uint64_t total_at = r.offset();
    rec.total_ticks = r.u64("total_ticks");
    // Refused at the field's own eight bytes, so the text points at total_ticks rather than at
    // wherever the decoding ended.
    if (r.ok() && rec.total_ticks > kReplayTickLimit) {
        r.fail_at(total_at, fmt::format("its total_ticks (bytes {}-{}) reads {}, above the {} ticks a replay takes at "
                                        "most, which no recording saves more than",
                                        total_at, total_at + 7, rec.total_ticks, kReplayTickLimit));
    }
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
    // The tail is read in the order encode_tail writes it; each step checks `tail` itself and
    // reads nothing its version does not hold.
    rec.node_files_complete = read_node_files_complete(r, tail);
    rec.node_ticks = read_node_ticks(r, tail);
    rec.set_backs = read_set_backs(r, tail);
    return rec;
}

// Explicit instances: snapshots and node heads decode from both readers, while node tails and
// session records decode only from RecordFileReader.
template NodeTickSnapshot decode_node_tick_snapshot(compact::Reader&);
template NodeTickSnapshot decode_node_tick_snapshot(RecordFileReader&);
template uint64_t decode_node_head(compact::Reader&, NodeRecording&, size_t, uint32_t, std::vector<SetBackMark>*,
                                   NodeHeadPlaces*);
template uint64_t decode_node_head(RecordFileReader&, NodeRecording&, size_t, uint32_t, std::vector<SetBackMark>*,
                                   NodeHeadPlaces*);
template void decode_node_tail(RecordFileReader&, NodeRecording&);
template SchedulerRecording decode_scheduler_recording(RecordFileReader&, SessionTail);

}  // namespace tavik
