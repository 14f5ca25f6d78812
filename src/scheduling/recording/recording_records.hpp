// The records of a recording session, as saved in ".tavik" recording files:
// one NodeRecording per recorded node (its ticks with every message it
// received and sent, in order) and one SchedulerRecording summarising the
// session.
//
// Both are written in the compact binary encoding, fields in declaration
// order; maps in key order. A record's snapshots (or execution steps) are
// written between its head and its tail, so that a recorder can keep them in
// a spool while it runs and write the file from head, spool and tail.
//
// A SchedulerRecording ends with what earlier versions did not write and
// readers of the record before it ignore: one byte, 1 when every node its
// `node_files` names saved a file (a session without it, an earlier
// version's, may name a node that never ticked and so has no file), then the
// ticks of the oldest and the newest snapshot its node files hold (an
// optional pair of u64; a session without it does not say where its nodes'
// ticks lie), then the set-backs of its tick count (a count, then a from and
// a to tick each). Files of the container versions that always write them
// (recording_file.hpp) hold them, so one of them that lacks them was cut
// short: the decoder is told which it reads (SessionTail).
//
// Set-backs: a program may set its scheduler's tick count back while it
// records (start_at_tick to a tick below the count; a replay that records
// sets its count back where the session it replays did). The session lists
// each set-back, in order, as the tick the count would have run next and the
// tick it was set to; each snapshot of a node counts the set-backs that came
// before it since its recording began (NodeTickSnapshot::set_backs), which a
// node file holds as marks in its head (SetBackMark: from which snapshot on
// how many set-backs came before). Between two set-backs a node's ticks rise
// as the count did; across one they may fall. A replay sets its own count
// back where the session says, so each snapshot goes out once, in the order
// recorded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compact.hpp"

namespace tavik {

// The container version a recording file is written in, and the oldest read
// (recording_file.hpp says what each holds).
inline constexpr uint32_t kRecordingContainerVersion = 6;
inline constexpr uint32_t kOldestRecordingContainerVersion = 1;
// The first container version whose session records always end with their
// node_files_complete byte (SessionTail::Required), and the first whose
// session records always end with their node ticks after it
// (SessionTail::WithNodeTicks).
inline constexpr uint32_t kSessionTailRequiredVersion = 3;
inline constexpr uint32_t kSessionNodeTicksVersion = 4;
// The first container version whose bytes carry checks.
inline constexpr uint32_t kCheckedRecordingVersion = 5;
// The first container version that records the set-backs of the tick count:
// node heads hold their SetBackMarks, session records end with their
// set-backs (SessionTail::WithSetBacks), and a node head always says when
// its recording ended.
inline constexpr uint32_t kSetBackRecordingVersion = 6;

// One message a node received or sent: its topic and its recorded bytes.
struct RecordedMessage {
    std::string topic;
    std::vector<uint8_t> bytes;

    bool operator==(const RecordedMessage&) const = default;
};
// Messages in the order they were received or sent; a topic may appear many
// times. Encoded as a u64 count followed by (topic, bytes) pairs.
using RecordedMessages = std::vector<RecordedMessage>;

// One recorded tick of one node.
struct NodeTickSnapshot {
    uint64_t tick = 0;
    uint64_t timestamp_us = 0;  // wall-clock microseconds
    RecordedMessages inputs;    // every message the tick received
    RecordedMessages outputs;   // every message the tick sent (or replay injected)
    std::optional<std::vector<uint8_t>> state;  // never written by this system
    uint64_t duration_ns = 0;   // 0 unless timing is recorded
    std::optional<std::string> source_host;     // never written by this system
    bool is_remote = false;
    // The set-backs of the tick count since its recording began that came
    // before it (kept in its file's head: SetBackMark).
    uint64_t set_backs = 0;

    bool operator==(const NodeTickSnapshot&) const = default;
};

// From snapshot `snapshot` on, the snapshots of a node file came after
// `set_backs` set-backs of the tick count: its head lists one mark for the
// first snapshot and for each one whose count of set-backs differs from the
// snapshot before it (none while it is 0), each snapshot and count above the
// mark's before it.
struct SetBackMark {
    uint64_t snapshot = 0;
    uint64_t set_backs = 0;

    bool operator==(const SetBackMark&) const = default;
};
// The marks of `snapshots`, as a node file's head holds them.
std::vector<SetBackMark> set_back_marks(const std::vector<NodeTickSnapshot>& snapshots);

// A set-back of the tick count while a session recorded: from the tick the
// count would have run next to the tick it was set to, below it.
struct TickSetBack {
    uint64_t from = 0;
    uint64_t to = 0;

    bool operator==(const TickSetBack&) const = default;
};

// 3: snapshots hold every message in order (2 held the latest per topic).
inline constexpr uint32_t kNodeRecordingFormatVersion = 3;

struct NodeRecording {
    uint32_t format_version = kNodeRecordingFormatVersion;
    std::string recording_id;
    std::string node_name;
    std::string session;
    uint64_t started_at_us = 0;
    std::optional<uint64_t> ended_at_us;
    uint64_t first_tick = 0;  // tick of the first snapshot kept
    uint64_t last_tick = 0;   // tick of the last snapshot
    std::vector<NodeTickSnapshot> snapshots;
    std::optional<std::string> annotation;          // read and ignored
    std::map<std::string, std::string> metadata;    // read and ignored

    // Started now (wall clock), everything else empty.
    static NodeRecording create(std::string node_name, std::string recording_id, std::string session);

    bool operator==(const NodeRecording&) const = default;
};

// The most ticks a session's replay runs its clock over: a session file
// declaring more is refused as corrupt or hostile, and a recording saves
// no more (its nodes' snapshots still replay whole, the replay running to
// the last of them).
inline constexpr uint64_t kReplayTickLimit = 100'000'000;

// The ticks of the oldest and the newest snapshot of some recording, first <= last.
struct TickSpan {
    uint64_t first = 0;
    uint64_t last = 0;

    bool contains(uint64_t tick) const noexcept { return first <= tick && tick <= last; }
    bool operator==(const TickSpan&) const = default;
};

struct SchedulerRecording {
    std::string recording_id;
    std::string session;
    uint64_t started_at_us = 0;
    std::optional<uint64_t> ended_at_us;
    uint64_t total_ticks = 0;                          // scheduler ticks the session spans, at most kReplayTickLimit
    std::map<std::string, std::string> node_files;     // node name -> file name of its recording
    std::vector<std::vector<std::string>> execution_order;  // per single-stepped tick
    std::optional<std::string> annotation;             // read and ignored
    // Every node of `node_files` saved a file: a missing one was lost. False
    // in sessions of earlier versions, which also named nodes with no file.
    bool node_files_complete = false;
    // The ticks of the oldest and the newest snapshot its node files hold:
    // every node's ticks lie within them, and together its nodes' reach
    // both. None when no node saved a file, and in sessions of earlier
    // versions, which did not say.
    std::optional<TickSpan> node_ticks;
    // The set-backs of its tick count while it recorded, in order; none in
    // sessions of earlier versions, which did not record any.
    std::vector<TickSetBack> set_backs;

    // A session of this version, started now (wall clock): it names only
    // nodes that saved a file (node_files_complete).
    static SchedulerRecording create(std::string recording_id, std::string session);

    // Enters (or replaces) the node's recording file name.
    void add_node_recording(std::string node_name, std::string file_name);

    bool operator==(const SchedulerRecording&) const = default;
};

// Where a snapshot lies in its node file: its index, the byte it begins at,
// and its tick.
struct SnapshotPlace {
    uint64_t index = 0;
    uint64_t at = 0;
    uint64_t tick = 0;
};

// What a node recording's snapshots say of their ticks, gathered in
// recording order as its file is read (each snapshot was held against its
// head and the snapshot before it then: recording_file.hpp); what a replay
// checks its session against.
struct SnapshotTicks {
    // The snapshots that came after `set_backs` set-backs of the tick count:
    // the first of them, and those of their lowest and highest ticks.
    struct Stretch {
        uint64_t set_backs = 0;
        SnapshotPlace first, lowest, highest;
    };

    uint64_t count = 0;
    uint64_t first = 0;    // the first snapshot's tick
    uint64_t last = 0;     // the last snapshot's tick
    uint64_t lowest = 0;
    uint64_t highest = 0;
    SnapshotPlace lowest_at, highest_at;  // the first snapshots of those ticks
    // In recording order, one for each count of set-backs its snapshots came
    // after.
    std::vector<Stretch> stretches;

    void add(uint64_t tick, uint64_t set_backs, uint64_t at) noexcept;
};

// What must end a session record: nothing after its annotation (the files of
// earlier container versions, which may end there; its last byte then reads
// as not said), its node_files_complete byte (version 3), that byte and its
// node_ticks (version 4 and 5), or those and its set-backs (the versions
// that write all three).
enum class SessionTail { Optional, Required, WithNodeTicks, WithSetBacks };

// The tail a session record of container version `version` ends with.
constexpr SessionTail session_tail_of(uint32_t version) noexcept {
    return version >= kSetBackRecordingVersion     ? SessionTail::WithSetBacks
           : version >= kSessionNodeTicksVersion    ? SessionTail::WithNodeTicks
           : version >= kSessionTailRequiredVersion ? SessionTail::Required
                                                    : SessionTail::Optional;
}

// Records as a file of container version `version` holds them (a node
// head's set-back marks from version 6 on, a session's tail as
// session_tail_of says; what earlier versions wrote after that is left to
// their files: recording_file.hpp).
void encode(compact::Writer& w, const NodeTickSnapshot& s);
void encode(compact::Writer& w, const NodeRecording& r, uint32_t version = kRecordingContainerVersion);
void encode(compact::Writer& w, const SchedulerRecording& r, uint32_t version = kRecordingContainerVersion);

// A record's fields before its `count` snapshots (execution steps), and after
// them; a node head with the set-back marks of its snapshots.
void encode_head(compact::Writer& w, const NodeRecording& r, uint64_t count, std::span<const SetBackMark> marks = {},
                 uint32_t version = kRecordingContainerVersion);
void encode_tail(compact::Writer& w, const NodeRecording& r);
void encode_head(compact::Writer& w, const SchedulerRecording& r, uint64_t count);
void encode_tail(compact::Writer& w, const SchedulerRecording& r, uint32_t version = kRecordingContainerVersion);
// One execution step: the node names in order.
void encode_step(compact::Writer& w, const std::vector<std::string>& names);

// Decoders read every field from a compact::Reader or a RecordFileReader
// and leave the error in it; a record decoded from a failed reader is
// incomplete.
template <class In>
NodeTickSnapshot decode_node_tick_snapshot(In& r);

// Where a node head read from a file holds the fields its snapshots are
// held against.
struct NodeHeadPlaces {
    uint64_t started_at = 0;
    uint64_t ended_tag_at = 0;
    uint64_t ended_at = 0;
    uint64_t first_tick_at = 0;
    uint64_t last_tick_at = 0;
    uint64_t marks_at = 0;  // the count of its set-back marks (version 6 on)
    uint64_t count_at = 0;
};

// A node recording's fields before its snapshots, answering how many it
// says follow (a count the rest of the input cannot hold, each snapshot
// taking `snapshot_extra_bytes` beyond its own encoding, fails the reader),
// its set-back marks (from container version 6 on; none before) to
// `marks`, and with a RecordFileReader where it holds its fields to
// `places`; and its fields after them.
template <class In>
uint64_t decode_node_head(In& r, NodeRecording& rec, size_t snapshot_extra_bytes = 0,
                          uint32_t version = kRecordingContainerVersion, std::vector<SetBackMark>* marks = nullptr,
                          NodeHeadPlaces* places = nullptr);
template <class In>
void decode_node_tail(In& r, NodeRecording& rec);
// Room to reserve up front for `n` items a file declares: no more than a
// few thousand, so a hostile count does not reserve far more memory than
// the file has bytes.
size_t reserve_for_count(uint64_t n);
// A session record. A tick count above kReplayTickLimit fails the reader
// (no recording saves more), and so does a set-back that does not go back.
template <class In>
SchedulerRecording decode_scheduler_recording(In& r, SessionTail tail = SessionTail::Required);

}  // namespace tavik
