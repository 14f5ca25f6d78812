#include "scheduling/recording/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "scheduling/recording/record_file_reader.hpp"
#include "scheduling/recording/recording_stop_point.hpp"
#include "sys/buffered_file.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

constexpr size_t kHeaderBytes = sizeof kRecordingMagic + sizeof(uint32_t);

// A record's own list: snapshots or execution steps.
uint64_t item_count(const NodeRecording& r) { return r.snapshots.size(); }
uint64_t item_count(const SchedulerRecording& r) { return r.execution_order.size(); }

sys::SysResult<void> write_bytes(BufferedFile& out, const std::vector<uint8_t>& bytes) {
    return out.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What `encode` writes, appended to `out`, extending `check` by it.
template <class Encode>
sys::SysResult<void> write_checked(BufferedFile& out, uint32_t& check, Encode&& encode) {
    std::vector<uint8_t> bytes;
    compact::Writer w(bytes);
    encode(w);
    check = crc32c_extend(check, bytes);
    return write_bytes(out, bytes);
}

// Where the snapshots of a node record go, one by one, as they are read,
// each with the byte it begins at.
using SnapshotSink = std::function<void(NodeTickSnapshot&&, uint64_t at)>;

// The part of a node file that snapshot `i` beginning at `at` is, its tick
// named once it was read.
std::string snapshot_part(uint64_t i, uint64_t at, std::optional<uint64_t> tick) {
    return tick ? fmt::format("snapshot {} (from byte {}, tick {})", i, at, *tick)
                : fmt::format("snapshot {} (from byte {})", i, at);
}

// The u32 at `at` of the file open at `fd`; none when it cannot be read.
std::optional<uint32_t> u32_at(int fd, uint64_t at) {
    uint32_t v = 0;
    if (TEMP_FAILURE_RETRY(::pread(fd, &v, sizeof v, static_cast<off_t>(at))) != sizeof v) return std::nullopt;
    return v;
}

// `check` extended by the bytes [from, to) of the file open at `fd`; none
// when they cannot be read.
std::optional<uint32_t> check_of_range(int fd, uint64_t from, uint64_t to, uint32_t check) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(to > from ? to - from : 0, 64 * 1024)));
    for (uint64_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - at, buf.size()));
        const ssize_t got = TEMP_FAILURE_RETRY(::pread(fd, buf.data(), want, static_cast<off_t>(at)));
        if (got <= 0) return std::nullopt;
        check = crc32c_extend(check, buf.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    return check;
}

// Whether the `n` bytes from `a` and those from `b` of the file open at
// `fd` are the same; false when they cannot be read.
bool same_bytes(int fd, uint64_t a, uint64_t b, uint64_t n) {
    constexpr size_t kChunk = 64 * 1024;
    std::vector<uint8_t> x(static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
    std::vector<uint8_t> y(x.size());
    for (uint64_t done = 0; done < n;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kChunk));
        const auto got = static_cast<ssize_t>(want);
        if (TEMP_FAILURE_RETRY(::pread(fd, x.data(), want, static_cast<off_t>(a + done))) != got ||
            TEMP_FAILURE_RETRY(::pread(fd, y.data(), want, static_cast<off_t>(b + done))) != got ||
            std::memcmp(x.data(), y.data(), want) != 0)
            return false;
        done += want;
    }
    return true;
}

// The first byte after `from`, up to `end` (the offset a check may begin at
// last), where a check of the bytes from `from` on, extending `before`, is
// stored: where the check of a snapshot beginning at `from` lies when its
// bytes match it, wherever its fields say it ends. None when no such byte
// is found (its bytes match no check).
std::optional<uint64_t> find_matching_check(int fd, uint64_t from, uint32_t before, uint64_t end) {
    constexpr size_t kChunk = 64 * 1024;
    std::vector<uint8_t> buf(kChunk + sizeof(uint32_t));
    uint32_t check = before;
    for (uint64_t base = from; base <= end;) {
        // Bytes [base, base + len) with the 3 after them, so that each word
        // starting in the chunk can be read.
        const uint64_t want = std::min<uint64_t>(kChunk, end - base + 1) + sizeof(uint32_t) - 1;
        const ssize_t got =
            TEMP_FAILURE_RETRY(::pread(fd, buf.data(), static_cast<size_t>(want), static_cast<off_t>(base)));
        if (got < static_cast<ssize_t>(sizeof(uint32_t))) return std::nullopt;
        const size_t words = static_cast<size_t>(got) - sizeof(uint32_t) + 1;
        for (size_t k = 0; k < words; ++k) {
            uint32_t stored = 0;
            std::memcpy(&stored, buf.data() + k, sizeof stored);
            if (base + k > from && stored == check) return base + k;
            check = crc32c_extend(check, buf.data() + k, 1);
        }
        base += words;
    }
    return std::nullopt;
}

// Why the snapshot of the file open at `fd` beginning at `at`, whose fields
// put its check at `fields_end` but whose bytes match a check at `check_at`,
// does not read as it was saved: what does not fit before that check, or
// that its fields end short of it.
std::string fields_astray(int fd, uint64_t at, uint64_t fields_end, uint64_t check_at) {
    RecordFileReader bounded(fd, at, check_at);
    bounded.set_end_text(fmt::format("its checksum at byte {}", check_at));
    (void)decode_node_tick_snapshot(bounded);
    if (!bounded.ok()) return bounded.error()->text;
    return fmt::format("its fields end at byte {}, {} bytes before its checksum at byte {}, which its bytes match: a "
                       "length or a count in it reads less than it was saved with",
                       fields_end, check_at - fields_end, check_at);
}

// The latest time stamp a snapshot of `rec`, read from a file of container
// version `version`, may carry; none when its head does not say when it
// ended. A recorder of container version 6 stamps its end from the clock it
// stamps its snapshots with; earlier ones stamped it with the wall clock,
// which may have been slewed meanwhile (by at most a thousandth) or stepped:
// their snapshots may lie a second and a thousandth of the recording's
// length past it.
std::optional<uint64_t> latest_stamp(const NodeRecording& rec, uint32_t version) {
    if (!rec.ended_at_us) return std::nullopt;
    const uint64_t end = *rec.ended_at_us;
    if (version >= kSetBackRecordingVersion) return end;
    const uint64_t length = end > rec.started_at_us ? end - rec.started_at_us : 0;
    const uint64_t slack = length / 1000 + 1'000'000;
    return end > std::numeric_limits<uint64_t>::max() - slack ? std::numeric_limits<uint64_t>::max() : end + slack;
}

// Why the head of `rec`, with the set-back marks `marks` and `count`
// snapshots, read from a file of container version `version`, is not one a
// recorder writes; none when it is. A recorder of container version 6 says
// when its recording ended, and marks its snapshots' set-backs in order.
std::optional<std::string> head_fault(const NodeRecording& rec, const std::vector<SetBackMark>& marks, uint64_t count,
                                      uint32_t version, const NodeHeadPlaces& places) {
    if (version < kSetBackRecordingVersion) return std::nullopt;
    if (!rec.ended_at_us)
        return fmt::format("its ended_at_us tag (at byte {}) reads 0, but a recording of container version {} always "
                           "says when it ended",
                           places.ended_tag_at, version);
    for (size_t j = 0; j < marks.size(); ++j) {
        const SetBackMark& m = marks[j];
        const uint64_t at = places.marks_at + 8 + 16 * j;
        const std::string mark = fmt::format("its set-back mark {} (bytes {}-{})", j, at, at + 15);
        if (m.snapshot >= count)
            return fmt::format("{} names snapshot {}, but it holds {} snapshots", mark, m.snapshot, count);
        if (j > 0 && m.snapshot <= marks[j - 1].snapshot)
            return fmt::format("{} names snapshot {}, not one after snapshot {} of the mark before it", mark,
                               m.snapshot, marks[j - 1].snapshot);
        const uint64_t before = j == 0 ? 0 : marks[j - 1].set_backs;
        if (m.set_backs <= before)
            return fmt::format("{} says {} set-backs of the tick count came before its snapshots, not more than the "
                               "{} before those it follows",
                               mark, m.set_backs, before);
    }
    return std::nullopt;
}

// Whether snapshot `s`, whose fields are the bytes [at, end) of the file
// open at `fd` (of container version `version`), is the snapshot `prev`
// before it, fields [prev_at, prev_end), written twice. A recorder of
// container version 6 stamps each snapshot of a node later than the one
// before: one tick with one stamp twice is a doubled snapshot there. Earlier
// recorders stamped by the microsecond alone, so a node that ticked twice in
// one scheduler tick and one microsecond (an event node woken for messages
// that came together) has two snapshots of one tick and one stamp, which
// differ in what it received and sent: one is doubled there only when its
// bytes repeat the one before byte for byte.
bool doubled_snapshot(int fd, uint32_t version, const NodeTickSnapshot& s, uint64_t at, uint64_t end,
                      const NodeTickSnapshot& prev, uint64_t prev_at, uint64_t prev_end) {
    if (s.tick != prev.tick || s.timestamp_us != prev.timestamp_us) return false;
    if (version >= kSetBackRecordingVersion) return true;
    return end - at == prev_end - prev_at && same_bytes(fd, prev_at, at, end - at);
}

// Why snapshot `s`, the `i`-th of `count` beginning at byte `at`, is not
// one the recorder of `rec` (read from a file of container version
// `version`) wrote after `prev` (none for the first); none when it is.
// `doubled`: it is the snapshot before it written again (doubled_snapshot).
// A recorder stamps its snapshots within its recording's start and end,
// never earlier than the one before, and its ticks rise as the tick count
// did between two set-backs of it; its first and last ticks are its head's.
std::optional<std::string> snapshot_fault(const NodeRecording& rec, uint32_t version, const NodeHeadPlaces& places,
                                          uint64_t last_set_backs, const NodeTickSnapshot& s, uint64_t i,
                                          uint64_t count, uint64_t at, const NodeTickSnapshot* prev, bool doubled) {
    const uint64_t stamp_at = at + sizeof s.tick;
    if (s.timestamp_us < rec.started_at_us)
        return fmt::format("its time stamp (at byte {}) reads {} us, before the start of its recording at {} us (its "
                           "started_at_us, at byte {})",
                           stamp_at, s.timestamp_us, rec.started_at_us, places.started_at);
    if (const auto latest = latest_stamp(rec, version); latest && s.timestamp_us > *latest)
        return fmt::format("its time stamp (at byte {}) reads {} us, past the end of its recording at {} us (its "
                           "ended_at_us, at byte {})",
                           stamp_at, s.timestamp_us, *rec.ended_at_us, places.ended_at);
    if (doubled)
        return fmt::format("it repeats the tick and the time stamp ({} us) of the snapshot before it", s.timestamp_us);
    if (prev != nullptr && s.timestamp_us < prev->timestamp_us)
        return fmt::format("its time stamp (at byte {}) reads {} us, before the time stamp of the snapshot before it, "
                           "{} us",
                           stamp_at, s.timestamp_us, prev->timestamp_us);
    if (s.set_backs == last_set_backs && s.tick > rec.last_tick)
        return fmt::format("its tick lies past the last tick its head says, {} (its last_tick, at byte {})",
                           rec.last_tick, places.last_tick_at);
    if (i == 0 && s.tick != rec.first_tick)
        return fmt::format("its tick is not the first tick its head says, {} (its first_tick, at byte {})",
                           rec.first_tick, places.first_tick_at);
    if (prev != nullptr && s.set_backs == prev->set_backs && s.tick < prev->tick)
        return fmt::format("its tick falls below tick {} of the snapshot before it, and its file records no set-back "
                           "of the tick count between them",
                           prev->tick);
    if (i + 1 == count && s.tick != rec.last_tick)
        return fmt::format("it is the last snapshot, but its tick is not the last tick its head says, {} (its "
                           "last_tick, at byte {})",
                           rec.last_tick, places.last_tick_at);
    return std::nullopt;
}

// The last check of a node file of a checked container version, which
// follows its tail: held against `computed`, the check of its head, its tail
// (the bytes from `tail_at` to the reader's position) and its last snapshot's
// check `last`. Where it does not match there, the file's last four bytes
// are: when they match the check of the head, of the bytes from `tail_at` to
// them and of `last`, the bytes are as written and the tail's fields end
// short of them; otherwise the bytes do not match their check. Nothing may
// follow the last check.
void end_node_record(RecordFileReader& r, uint32_t head_check, uint32_t last, uint64_t head_at, uint64_t head_end,
                     uint64_t tail_at, const std::string& part) {
    if (!r.ok()) return;
    const uint64_t tail_end = r.offset();
    const uint32_t computed = crc32c_extend_u32(r.check(), last);
    const uint32_t stored = r.u32("checksum");
    if (!r.ok()) return r.name_part(part);
    if (stored == computed) {
        if (r.remaining() != 0)
            r.fail(fmt::format("{} bytes follow its last checksum, from byte {}", r.remaining(), r.offset()));
        return;
    }
    const uint64_t check_at = r.offset() + r.remaining() - sizeof(uint32_t);
    if (check_at > tail_end) {
        const auto whole = check_of_range(r.fd(), tail_at, check_at, head_check);
        const auto at_end = u32_at(r.fd(), check_at);
        if (whole && at_end && crc32c_extend_u32(*whole, last) == *at_end) {
            r.fail_at(tail_end, fmt::format("its fields end at byte {}, {} bytes before its last checksum at byte {}, "
                                            "which its bytes match: a length or a count in it reads less than it "
                                            "was saved with",
                                            tail_end, check_at - tail_end, check_at));
            return r.name_part(part);
        }
    }
    r.fail_at(tail_end, fmt::format("the head (bytes {}-{}) or the tail (bytes {}-{}) does not match its checksum",
                                    head_at, head_end - 1, tail_at, tail_end - 1));
}

// A node record as a file of container version `version` holds it (0: a
// legacy file, without one), each snapshot to `each` as it is read. A
// failure names the part of the record it came in: the head, snapshot i
// (the byte where it begins and, once it was read, its tick) or the tail;
// never the node by the name its bytes read, which may be what is damaged.
// In a file of a checked version each snapshot is held against its check as
// it is read, and its head and tail against the last one
// (recording_file.hpp); a check is blamed only where the bytes do not match
// it. Each snapshot is held against its head and the snapshot before it as
// its recorder wrote them (snapshot_fault).
NodeRecording decode_node_record(RecordFileReader& r, uint32_t version, const SnapshotSink& each) {
    const bool checked = version >= kCheckedRecordingVersion;
    NodeRecording rec;
    const uint64_t head_at = r.offset();
    const std::string head_part = fmt::format("the head (from byte {})", head_at);
    if (checked) r.restart_check();
    std::vector<SetBackMark> marks;
    NodeHeadPlaces places;
    const uint64_t n = decode_node_head(r, rec, checked ? sizeof(uint32_t) : 0, version, &marks, &places);
    if (!r.ok()) {
        r.name_part(head_part);
        return rec;
    }
    if (auto fault = head_fault(rec, marks, n, version, places)) {
        r.fail_at(head_at, std::move(*fault));
        r.name_part(head_part);
        return rec;
    }
    const uint64_t head_end = r.offset();
    const uint32_t head_check = r.check();
    const uint64_t last_set_backs = marks.empty() ? 0 : marks.back().set_backs;
    if (checked) r.restart_check();
    size_t mark = 0;
    NodeTickSnapshot prev;
    uint64_t prev_at = 0, prev_end = 0;  // the bytes of its fields
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = r.offset();
        const uint32_t before = r.check();
        NodeTickSnapshot s = decode_node_tick_snapshot(r);
        const uint64_t end = r.offset();
        const uint32_t computed = r.check();
        const uint32_t stored = checked ? r.u32("checksum") : computed;
        if (!r.ok()) {
            const bool tick_read = r.failed_at() >= at + sizeof s.tick;
            r.name_part(snapshot_part(i, at, tick_read ? std::optional(s.tick) : std::nullopt));
            return rec;
        }
        if (stored != computed) {
            // A check elsewhere that its bytes match: a field says it ends
            // where it does not.
            const auto check_at = find_matching_check(r.fd(), at, before, r.end() - sizeof stored);
            if (check_at && *check_at != end) {
                r.fail_at(at, fields_astray(r.fd(), at, end, *check_at));
                r.name_part(snapshot_part(i, at, s.tick));
            } else {
                r.fail_at(at, fmt::format("snapshot {} (tick {}, bytes {}-{}) does not match its checksum", i, s.tick,
                                          at, end - 1));
            }
            return rec;
        }
        while (mark < marks.size() && marks[mark].snapshot <= i) ++mark;
        s.set_backs = mark == 0 ? 0 : marks[mark - 1].set_backs;
        const bool doubled = i > 0 && doubled_snapshot(r.fd(), version, s, at, end, prev, prev_at, prev_end);
        if (auto fault =
                snapshot_fault(rec, version, places, last_set_backs, s, i, n, at, i == 0 ? nullptr : &prev, doubled)) {
            r.fail_at(at, std::move(*fault));
            r.name_part(snapshot_part(i, at, s.tick));
            return rec;
        }
        if (checked) r.restart_check(stored);
        prev.tick = s.tick;
        prev.timestamp_us = s.timestamp_us;
        prev.set_backs = s.set_backs;
        prev_at = at;
        prev_end = end;
        each(std::move(s), at);
    }
    const uint32_t last = r.check();  // 0 when there is no snapshot
    const uint64_t tail_at = r.offset();
    if (checked) r.restart_check(head_check);
    decode_node_tail(r, rec);
    const std::string tail = fmt::format("the tail (from byte {})", tail_at);
    if (!r.ok()) {
        r.name_part(tail);
        return rec;
    }
    if (checked) end_node_record(r, head_check, last, head_at, head_end, tail_at, tail);
    return rec;
}

// A node record with its snapshots kept.
NodeRecording decode_whole_node_record(RecordFileReader& r, uint32_t version) {
    std::vector<NodeTickSnapshot> kept;
    NodeRecording rec =
        decode_node_record(r, version, [&](NodeTickSnapshot&& s, uint64_t) { kept.push_back(std::move(s)); });
    rec.snapshots = std::move(kept);
    return rec;
}

// The last check of a session file of a checked container version, read and
// held against the check of its record. Nothing may follow it.
void end_session_record(RecordFileReader& r, uint64_t at, uint64_t end, const std::string& part) {
    if (!r.ok()) return;
    const uint32_t computed = r.check();
    const uint32_t stored = r.u32("checksum");
    if (!r.ok()) return r.name_part(part);
    if (stored != computed)
        return r.fail_at(end, fmt::format("the session record (bytes {}-{}) does not match its checksum", at, end - 1));
    if (r.remaining() != 0)
        r.fail(fmt::format("{} bytes follow its last checksum, from byte {}", r.remaining(), r.offset()));
}

// A session record as a file of container version `version` holds it (0: a
// legacy file, without one); a failure names it as the part it came in.
// With `to_last_check`, the record of a file of a checked version whose
// bytes match their last check is read as ending where that check begins:
// a field that does not fit before it, or a record that ends short of it,
// is what was changed.
SchedulerRecording decode_session_record(RecordFileReader& r, uint32_t version, bool to_last_check = false) {
    const bool checked = version >= kCheckedRecordingVersion;
    const uint64_t at = r.offset();
    const std::string part = fmt::format("the session record (from byte {})", at);
    if (checked) r.restart_check();
    if (to_last_check && r.end() >= at + sizeof(uint32_t)) {
        const uint64_t check_at = r.end() - sizeof(uint32_t);
        r.shorten_to(check_at, fmt::format("its checksum at byte {}", check_at));
    }
    SchedulerRecording rec = decode_scheduler_recording(r, session_tail_of(version));
    const uint64_t end = r.offset();
    if (r.ok() && to_last_check && r.remaining() != 0) {
        r.fail(fmt::format("its fields end at byte {}, {} bytes before its checksum at byte {}, which its bytes "
                           "match: a length, a count or a tag in it reads less than it was saved with",
                           end, r.remaining(), r.end()));
    }
    if (!r.ok()) {
        r.name_part(part);
        return rec;
    }
    if (checked && !to_last_check) end_session_record(r, at, end, part);
    return rec;
}

// How each record is decoded from a file of container version `version` (0:
// a legacy file, without one).
template <class R>
R decode_record(RecordFileReader& r, uint32_t version);
template <>
NodeRecording decode_record<NodeRecording>(RecordFileReader& r, uint32_t version) {
    return decode_whole_node_record(r, version);
}
template <>
SchedulerRecording decode_record<SchedulerRecording>(RecordFileReader& r, uint32_t version) {
    return decode_session_record(r, version);
}

// A node file's record with what its snapshots say of their ticks, its
// snapshots kept or only counted (SnapshotUse).
NodeFileContents decode_node_file(RecordFileReader& r, uint32_t version, SnapshotUse use) {
    NodeFileContents contents;
    contents.container_version = version;
    std::vector<NodeTickSnapshot> kept;
    if (use == SnapshotUse::Count) r.skip_byte_strings(true);
    contents.recording = decode_node_record(r, version, [&](NodeTickSnapshot&& s, uint64_t at) {
        contents.ticks.add(s.tick, s.set_backs, at);
        if (use == SnapshotUse::Keep) kept.push_back(std::move(s));
    });
    contents.recording.snapshots = std::move(kept);
    return contents;
}

// A recording file is read through one descriptor, opened without waiting on
// a FIFO: another process may swap what the name holds.
constexpr sys::OpenRules kRecordingFile{"Recording file"};

// Bytes as a text shows them: two hexadecimal digits each, apart.
std::string hex_bytes(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    return out;
}

// Whether the bytes of the file open at `fd` from `begin` to its last four
// match the check those four hold (none: they could not be read): what a
// session file of container version 5 that does not decode is held
// against, so that its refusal says its bytes were changed rather than what
// the changed bytes read as.
std::optional<bool> matches_its_last_check(int fd, uint64_t begin, uint64_t size) {
    if (size < begin + sizeof(uint32_t)) return std::nullopt;
    const uint64_t end = size - sizeof(uint32_t);
    const std::optional<uint32_t> check = check_of_range(fd, begin, end, 0);
    const std::optional<uint32_t> stored = u32_at(fd, end);
    if (!check || !stored) return std::nullopt;
    return *stored == *check;
}

// A record read from a file, with the file's container version (0: a
// legacy file).
template <class R>
struct Decoded {
    R record;
    uint32_t version = 0;
};

// One reading of a file's record: read whole (and the bytes left after it),
// refused as damaged (why), or ended by what is no damage of the file (a
// read the OS failed, or too little memory).
template <class R>
struct Attempt {
    std::optional<R> record;
    uint64_t left = 0;
    std::string damage;
    std::optional<sys::SysError> stop;
};

// The record `decode` reads from the opened file at `path` (given the reader
// and the container version, 0 for a legacy file): after the magic and the
// container version, or from byte 0 in a legacy file. The file is read from
// its descriptor as it is decoded, never whole.
//
// A file whose header does not say what it holds is damaged there: one that
// does not read as what its header says (a legacy file, an unsupported
// version, an earlier version's record with bytes after it or that does not
// decode) but reads whole as what its header would say but for that field
// (the record of the version after a changed magic; a file of this version,
// every check matching, after a changed version) is refused naming that
// field.
template <class Decode>
auto decode_recording_file(const sys::OpenedFile& file, const std::filesystem::path& path, Decode&& decode)
    -> sys::SysResult<Decoded<std::invoke_result_t<Decode&, RecordFileReader&, uint32_t>>> {
    using Record = std::invoke_result_t<Decode&, RecordFileReader&, uint32_t>;
    const uint64_t size = file.size();
    uint8_t head[kHeaderBytes] = {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
    const auto got = static_cast<size_t>(TAVIK_TRY(sys::call([&] { return ::pread(file.get(), head, want, 0); })));
    const bool versioned =
        got >= sizeof kRecordingMagic && std::memcmp(head, kRecordingMagic, sizeof kRecordingMagic) == 0;
    uint32_t version = 0;
    if (got >= kHeaderBytes) std::memcpy(&version, head + sizeof kRecordingMagic, sizeof version);
    const auto shown = sys::shown_path(path);
    // What the file holds is kept in memory: more than the process may have
    // is an error, not an end.
    // `how` decodes in place of `decode` when given.
    auto attempt = [&](uint64_t begin, uint32_t as_version,
                       const std::function<Record(RecordFileReader&, uint32_t)>& how = nullptr) {
        Attempt<Record> a;
        RecordFileReader r(file.get(), begin, size);
        try {
            Record rec = how ? how(r, as_version) : decode(r, as_version);
            if (r.read_error()) {
                a.stop = sys::SysError(fmt::format("Reading recording file {} failed", shown), *r.read_error());
            } else if (!r.ok()) {
                a.damage = r.error()->text;
            } else {
                a.record = std::move(rec);
                a.left = r.remaining();
            }
        } catch (const std::bad_alloc&) {
            a.stop = sys::SysError(fmt::format("Recording file {} ({} bytes) does not fit in the memory this process "
                                               "can have",
                                               shown, size),
                                   ENOMEM);
        }
        return a;
    };
    auto damaged = [&](const std::string& why) {
        return err(sys::SysError(fmt::format("Recording file {} is damaged: {}", shown, why)));
    };
    auto supported = [](uint32_t v) {
        return v >= kOldestRecordingContainerVersion && v <= kRecordingContainerVersion;
    };
    // A file of a checked version whose container version field was changed:
    // the checked version, other than the one its header reads, that what
    // follows reads whole as.
    auto reads_whole_as_checked_version = [&]() -> std::optional<uint32_t> {
        if (got < kHeaderBytes) return std::nullopt;
        for (uint32_t v = kRecordingContainerVersion; v >= kCheckedRecordingVersion; --v) {
            if (v != version && attempt(kHeaderBytes, v).record.has_value()) return v;
        }
        return std::nullopt;
    };
    auto version_damaged = [&](uint32_t reads_as) {
        return damaged(fmt::format("its header's container version (bytes 6-9) reads {}, but what follows reads whole "
                                   "as a file of version {}, every checksum matching",
                                   version, reads_as));
    };
    if (!versioned) {
        Attempt<Record> a = attempt(0, 0);
        if (a.stop) return err(std::move(*a.stop));
        if (a.record) return Decoded<Record>{std::move(*a.record), 0};
        if (got >= kHeaderBytes && supported(version) && attempt(kHeaderBytes, version).record)
            return damaged(fmt::format("its header's magic (bytes 0-5) reads {}, where a recording file's reads {}, "
                                       "though what follows reads whole as a file of container version {}",
                                       hex_bytes(head, sizeof kRecordingMagic),
                                       hex_bytes(reinterpret_cast<const uint8_t*>(kRecordingMagic),
                                                 sizeof kRecordingMagic),
                                       version));
        return err(sys::SysError(
            fmt::format("Failed to load recording (no version header, legacy format): {}. File: {}", a.damage, shown)));
    }
    if (got < kHeaderBytes)
        return damaged(fmt::format("it ends inside its {}-byte header ({} bytes)", kHeaderBytes, got));
    if (!supported(version)) {
        if (const auto reads_as = reads_whole_as_checked_version()) return version_damaged(*reads_as);
        return err(sys::SysError(fmt::format("Unsupported recording format version {} (supported: {} to {}). File: {}",
                                             version, kOldestRecordingContainerVersion, kRecordingContainerVersion,
                                             shown)));
    }
    Attempt<Record> a = attempt(kHeaderBytes, version);
    if (a.stop) return err(std::move(*a.stop));
    if (!a.record || (version < kCheckedRecordingVersion && a.left != 0)) {
        // A file of a checked version reads whole as one only when its version
        // field was changed (an earlier version's record reads with bytes
        // after it, its checks).
        if (const auto reads_as = reads_whole_as_checked_version(); reads_as && *reads_as != version)
            return version_damaged(*reads_as);
    }
    if (a.record) return Decoded<Record>{std::move(*a.record), version};
    if constexpr (std::is_same_v<Record, SchedulerRecording>) {
        // A session file's bytes that do not match their check were changed,
        // whatever field the change hit; where they match, the record is read
        // to its check, to say which field disagrees.
        if (version >= kCheckedRecordingVersion) {
            const std::optional<bool> whole = matches_its_last_check(file.get(), kHeaderBytes, size);
            if (whole == false)
                return damaged(fmt::format("the session record (bytes {}-{}) does not match its checksum",
                                           kHeaderBytes, size - sizeof(uint32_t) - 1));
            if (whole == true) {
                Attempt<Record> b = attempt(kHeaderBytes, version, [](RecordFileReader& r, uint32_t v) {
                    return decode_session_record(r, v, true);
                });
                if (b.stop) return err(std::move(*b.stop));
                if (!b.damage.empty()) return damaged(b.damage);
            }
        }
    }
    return damaged(a.damage);
}

// The directory of `path` to disk, so that a rename in it is durable.
sys::SysResult<void> sync_directory_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    auto dir = TAVIK_TRY(sys::Fd::open(parent.empty() ? std::filesystem::path(".") : parent, O_RDONLY | O_DIRECTORY));
    return sys::call_void([&] { return ::fsync(dir.get()); });
}

}  // namespace

sys::SysResult<void> prepare_recording_directory(const std::filesystem::path& dir) {
    TAVIK_TRY_VOID(sys::mkdir_all(dir, 0700));
    struct stat st {};
    TAVIK_TRY_VOID(sys::call_void([&] { return ::lstat(dir.c_str(), &st); }));
    const char* problem = S_ISLNK(st.st_mode)          ? "is a symbolic link"
                          : !S_ISDIR(st.st_mode)        ? "is not a directory"
                          : st.st_uid != ::geteuid()    ? "belongs to another user"
                                                        : nullptr;
    if (problem != nullptr)
        return err(sys::SysError(
            fmt::format("Recording directory {} {}; refusing to write recordings into it", dir.string(), problem),
            EACCES));
    sys::harden_existing_dir(dir);
    return {};
}

std::filesystem::path recording_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp.replace_extension("tavik.tmp");
    return temp;
}

sys::SysResult<void> publish_recording_file(const std::filesystem::path& path, const RecordingBody& body) {
    const auto parent = path.parent_path();
    if (!parent.empty()) TAVIK_TRY_VOID(prepare_recording_directory(parent));
    const auto temp = recording_temp_path(path);
    // A link or a FIFO at the temporary name (left by anyone) is refused,
    // never followed or waited on.
    auto fd = TAVIK_TRY(sys::open_regular_file(temp, O_WRONLY | O_CREAT | O_TRUNC, kRecordingFile, 0600));
    auto written = [&]() -> sys::SysResult<void> {
        BufferedFile out(std::move(fd.fd));
        std::vector<uint8_t> head;
        compact::Writer w(head);
        w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
        w.u32(kRecordingContainerVersion);
        TAVIK_TRY_VOID(out.write(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())));
        TAVIK_TRY_VOID(body(out));
        TAVIK_TRY_VOID(out.flush());
        // On disk before the name points at it.
        TAVIK_TRY_VOID(sys::call_void([&] { return ::fsync(out.fd()); }));
        recording_stop_point(RecordingStopPoint::FileWritten);
        return sys::call_void([&] { return ::rename(temp.c_str(), path.c_str()); });
    }();
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename itself survives a power loss once the directory is synced;
    // a failure here leaves a complete file under its name.
    (void)sync_directory_of(path);
    recording_stop_point(RecordingStopPoint::FileNamed);
    return {};
}

sys::SysResult<void> publish_record(const std::filesystem::path& path, const NodeRecording& record, uint64_t count,
                                    std::span<const SetBackMark> marks, const SnapshotWriter& items) {
    return publish_recording_file(path, [&](BufferedFile& out) -> sys::SysResult<void> {
        uint32_t check = 0;
        TAVIK_TRY_VOID(write_checked(out, check, [&](compact::Writer& w) { encode_head(w, record, count, marks); }));
        uint32_t last = 0;  // each snapshot carries its own
        TAVIK_TRY_VOID(items(out, last));
        TAVIK_TRY_VOID(write_checked(out, check, [&](compact::Writer& w) { encode_tail(w, record); }));
        check = crc32c_extend_u32(check, last);
        return write_checked(out, check, [&](compact::Writer& w) { w.u32(check); });
    });
}

sys::SysResult<void> publish_record(const std::filesystem::path& path, const SchedulerRecording& record,
                                    uint64_t count, const RecordItems& items) {
    return publish_recording_file(path, [&](BufferedFile& out) -> sys::SysResult<void> {
        uint32_t check = 0;
        TAVIK_TRY_VOID(write_checked(out, check, [&](compact::Writer& w) { encode_head(w, record, count); }));
        TAVIK_TRY_VOID(items(out, check));
        TAVIK_TRY_VOID(write_checked(out, check, [&](compact::Writer& w) { encode_tail(w, record); }));
        return write_checked(out, check, [&](compact::Writer& w) { w.u32(check); });
    });
}

sys::SysResult<void> save_with_compression(const NodeRecording& record, const std::filesystem::path& path) {
    const std::vector<SetBackMark> marks = set_back_marks(record.snapshots);
    return publish_record(path, record, item_count(record), marks, [&](BufferedFile& out, uint32_t& last) {
        std::vector<uint8_t> bytes;
        compact::Writer w(bytes);
        for (const NodeTickSnapshot& s : record.snapshots) {
            const size_t at = bytes.size();
            encode(w, s);
            last = snapshot_check(last, std::span<const uint8_t>(bytes).subspan(at));
            w.u32(last);
        }
        return write_bytes(out, bytes);
    });
}

sys::SysResult<void> save_with_compression(const SchedulerRecording& record, const std::filesystem::path& path) {
    return publish_record(path, record, item_count(record), [&](BufferedFile& out, uint32_t& check) {
        return write_checked(out, check, [&](compact::Writer& w) {
            for (const auto& step : record.execution_order) encode_step(w, step);
        });
    });
}

template <class R>
sys::SysResult<R> load_recording(const std::filesystem::path& path, sys::FinalLink link) {
    const auto file = TAVIK_TRY(sys::open_regular_file(path, O_RDONLY, {kRecordingFile.what, link}));
    return std::move(TAVIK_TRY(decode_recording_file(file, path, decode_record<R>)).record);
}

template <class R>
sys::SysResult<FoundRecording<R>> load_recording_with_dir(const std::filesystem::path& path, sys::FinalLink link) {
    sys::OpenedInDir opened = TAVIK_TRY(sys::open_regular_file_in_dir(path, O_RDONLY, {kRecordingFile.what, link}));
    Decoded<R> read = TAVIK_TRY(decode_recording_file(opened.file, path, decode_record<R>));
    return FoundRecording<R>{std::move(read.record), RecordingDir{std::move(opened.dir), std::move(opened.dir_path)},
                             read.version, static_cast<uint64_t>(opened.file.st.st_dev),
                             static_cast<uint64_t>(opened.file.st.st_ino)};
}

sys::SysResult<SessionFileContents> read_session_file_in(const RecordingDir& dir, const std::filesystem::path& name) {
    const auto file = TAVIK_TRY(sys::open_regular_file_at(dir.fd, dir.path, name, O_RDONLY, kRecordingFile));
    Decoded<SchedulerRecording> read = TAVIK_TRY(decode_recording_file(file, dir.path / name,
                                                                        decode_record<SchedulerRecording>));
    return SessionFileContents{std::move(read.record), read.version, static_cast<uint64_t>(file.st.st_dev),
                               static_cast<uint64_t>(file.st.st_ino)};
}

sys::SysResult<NodeFileContents> read_node_file_in(const RecordingDir& dir, const std::filesystem::path& name,
                                                   SnapshotUse use) {
    const auto file = TAVIK_TRY(sys::open_regular_file_at(dir.fd, dir.path, name, O_RDONLY, kRecordingFile));
    return std::move(TAVIK_TRY(decode_recording_file(file, dir.path / name, [&](RecordFileReader& r, uint32_t version) {
                         return decode_node_file(r, version, use);
                     })).record);
}

sys::SysResult<NodeFileContents> read_node_file(const std::filesystem::path& path, sys::FinalLink link) {
    const auto file = TAVIK_TRY(sys::open_regular_file(path, O_RDONLY, {kRecordingFile.what, link}));
    return std::move(TAVIK_TRY(decode_recording_file(file, path, [](RecordFileReader& r, uint32_t version) {
                         return decode_node_file(r, version, SnapshotUse::Keep);
                     })).record);
}

template sys::SysResult<NodeRecording> load_recording<NodeRecording>(const std::filesystem::path&, sys::FinalLink);
template sys::SysResult<SchedulerRecording> load_recording<SchedulerRecording>(const std::filesystem::path&,
                                                                               sys::FinalLink);
template sys::SysResult<FoundRecording<SchedulerRecording>> load_recording_with_dir<SchedulerRecording>(
    const std::filesystem::path&, sys::FinalLink);

}  // namespace tavik
