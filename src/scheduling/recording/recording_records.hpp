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
// ticks lie). Files of the container versions that always write them
// (recording_file.hpp) hold them, so one of them that lacks them was cut
// short: the decoder is told which it reads (SessionTail).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/compact.hpp"

namespace tavik {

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

    bool operator==(const NodeTickSnapshot&) const = default;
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
    uint64_t first_tick = 0;  // tick of the oldest kept snapshot
    uint64_t last_tick = 0;   // tick of the newest snapshot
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

    // A session of this version, started now (wall clock): it names only
    // nodes that saved a file (node_files_complete).
    static SchedulerRecording create(std::string recording_id, std::string session);

    // Enters (or replaces) the node's recording file name.
    void add_node_recording(std::string node_name, std::string file_name);

    bool operator==(const SchedulerRecording&) const = default;
};

// What a node recording's snapshots say of their ticks and time stamps,
// gathered in recording order; what a replay checks the record's own ticks
// and its session against. A recorder takes both from clocks that never go
// back, so neither falls from one snapshot to the next.
struct SnapshotTicks {
    // The first snapshot whose tick (or time stamp) is below that of the
    // snapshot before it: its index, its value and the one before.
    struct Fall {
        uint64_t index = 0;
        uint64_t value = 0;
        uint64_t before = 0;
    };

    uint64_t count = 0;
    uint64_t first = 0;    // the first snapshot's tick
    uint64_t last = 0;     // the last snapshot's tick
    uint64_t lowest = 0;
    uint64_t highest = 0;
    std::optional<Fall> tick_falls;
    std::optional<Fall> time_falls;

    void add(uint64_t tick, uint64_t timestamp_us) noexcept;
    static SnapshotTicks of(const std::vector<NodeTickSnapshot>& snapshots) noexcept;

private:
    uint64_t last_timestamp_us_ = 0;
};

// What must end a session record: nothing after its annotation (the files of
// earlier container versions, which may end there; its last byte then reads
// as not said), its node_files_complete byte (version 3), or that byte and
// its node_ticks (the versions that always write both).
enum class SessionTail { Optional, Required, WithNodeTicks };

void encode(compact::Writer& w, const NodeTickSnapshot& s);
void encode(compact::Writer& w, const NodeRecording& r);
void encode(compact::Writer& w, const SchedulerRecording& r);

// A record's fields before its `count` snapshots (execution steps), and after them.
void encode_head(compact::Writer& w, const NodeRecording& r, uint64_t count);
void encode_tail(compact::Writer& w, const NodeRecording& r);
void encode_head(compact::Writer& w, const SchedulerRecording& r, uint64_t count);
void encode_tail(compact::Writer& w, const SchedulerRecording& r);
// One execution step: the node names in order.
void encode_step(compact::Writer& w, const std::vector<std::string>& names);

// Decoders read every field from a compact::Reader or a RecordFileReader
// and leave the error in it; a record decoded from a failed reader is
// incomplete.
template <class In>
NodeTickSnapshot decode_node_tick_snapshot(In& r);
// A node recording's fields before its snapshots, answering how many it
// says follow (a count the rest of the input cannot hold, each snapshot
// taking `snapshot_extra_bytes` beyond its own encoding, fails the reader),
// and its fields after them.
template <class In>
uint64_t decode_node_head(In& r, NodeRecording& rec, size_t snapshot_extra_bytes = 0);
template <class In>
void decode_node_tail(In& r, NodeRecording& rec);
// Room to reserve up front for `n` items a file declares: no more than a
// few thousand, so a hostile count does not reserve far more memory than
// the file has bytes.
size_t reserve_for_count(uint64_t n);
template <class In>
SchedulerRecording decode_scheduler_recording(In& r, SessionTail tail = SessionTail::Required);

}  // namespace tavik
