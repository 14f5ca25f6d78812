// Recording files: one NodeRecording or SchedulerRecording per file.
//
//   offset 0   6 bytes  magic "TAVIK\0"
//   offset 6   u32 LE   container version: 6 is written, 1 to 6 are read
//   offset 10  ...      the record in the compact encoding; in files of
//                       versions 1 to 4, bytes after it are ignored
//
// Version 6 files are version 5 files that record the set-backs of the tick
// count (recording_records.hpp): a node head holds, after its last tick and
// before its snapshot count, the marks of its snapshots' set-backs (a count,
// then a snapshot index and a count of set-backs, u64 each), and always says
// when its recording ended; a session record ends, after its node ticks,
// with its set-backs (a count, then the from and the to tick, u64 each). A
// recorder of version 6 stamps its end with the clock it stamps its snapshots
// with, and each snapshot of a node later than the one before.
//
// Version 5 files are version 4 files whose bytes carry CRC-32C checks
// (core/crc32c.hpp), each a u32 LE:
// - In a node file, a check follows each snapshot: that of the snapshot's
//   bytes, extending the check of the snapshot before it (the first's
//   extending none, 0). So a snapshot changed, moved, doubled or taken out
//   does not match. After the record, a last check: that of its head and its
//   tail, extended by the last snapshot's check (0 when there is none), so a
//   changed head or tail, or snapshots cut from the end with the count that
//   says how many, does not match either.
// - In a session file, the record is followed by the check of its bytes.
// Nothing follows the last check. A file whose bytes do not match their
// check is refused as damaged, the text naming the snapshot, its tick and its
// bytes (or the part of the record and its bytes); a session file that does
// not decode is held against its check first, so that a change to its bytes
// is refused as one whatever field it hit. A check is blamed only where the
// bytes do not match it: a snapshot whose fields end elsewhere than a check
// its bytes match (a length changed, its checks made again), a tail that
// ends short of the last check its bytes match, and a session record whose
// bytes match their check but whose fields do not end where it begins are
// refused naming what does not fit or where the fields end. Files of
// versions 1 to 4 carry no check: a change to their bytes that still decodes
// is seen only where what they say twice disagrees.
//
// In files of every version a node's snapshots are held against its head and
// against one another as its recorder wrote them: the first and last ticks
// are its head's, each time stamp lies within the recording's start and end
// (in files before version 6, within a second and a thousandth of the
// recording's length past the end, which their recorders stamped with the
// wall clock), no stamp is earlier than the one before, no two snapshots in
// a row have one tick and one stamp (a snapshot doubled; a node that ticks
// twice in a scheduler tick records two stamps; in files before version 6,
// whose recorders stamped by the microsecond alone, no two in a row repeat
// each other byte for byte), and between two set-backs of the tick count (in
// files before version 6, throughout) the ticks never fall. A snapshot that is not is refused naming it, its first byte and its
// tick, and the field that disagrees (session_replay.hpp holds a session's
// node files against the session).
// Version 4 files are version 3 files whose session record always ends with
// the ticks its node files hold, after the byte below: where each node's ticks
// must lie. A session of an earlier version does not say.
// Version 3 files are version 2 files whose session record always ends with
// the byte that says whether every node it names saved a file: a version 3
// session file without it was cut short and is damaged, where a version 2
// one may be an earlier version's, which did not write it.
// Version 2 files hold every message a node sent and received, in order.
// Version 1 files held the latest message of each topic per tick, as a map
// from topic to bytes; a map is encoded as a list of messages is (a count,
// then topic and bytes pairs), so their records read as they are, each
// snapshot holding at most one message per topic. Other versions are
// refused. A file that does not start with the magic is a legacy file: the
// bare record from byte 0. A file is opened once, without waiting on a FIFO,
// and judged on that descriptor: what is not a regular file is refused before
// anything is read. A file of any size is read from its descriptor as it is
// decoded (RecordFileReader), never held whole: a count or a length the file
// cannot hold is refused before anything is allocated for it, so a loaded
// record takes memory in proportion to its file; one the process has not the
// memory for is refused ("... does not fit in the memory this process can
// have", ENOMEM). A versioned file that ends early or does not decode is
// reported as damaged, with its path (its control characters escaped), the
// part of its record the failure came in (its head, snapshot i from its
// first byte, with its tick once read, or its tail; the session record) and
// what was wrong there (RecordFileReader), never the node by the name its
// damaged bytes read. A file whose header does not say what it holds is
// damaged there: one that does not read as its header says but reads whole
// as it would say but for one field (the record of the version after a
// changed magic, a file of a checked version, every check matching, after a
// changed version) is refused naming that field of its header. A
// symbolic link is followed only at a path the program names
// (FinalLink::Follow): a file the runtime finds itself, in a session
// directory it lists or by a name a session file holds, is never reached
// through one, nor is a file it writes.
//
// Saving writes a temporary "<name>.tavik.tmp" (mode 0600, never through a
// symbolic link), syncs it to disk and renames it into place, then syncs the
// directory: the final name never shows a partial file, also after a power
// loss. The directory is created private (0700) and must be a directory of
// the user's own, not a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <span>
#include <utility>

#include "core/crc32c.hpp"
#include "scheduling/recording/recording_records.hpp"
#include "sys/buffered_file.hpp"
#include "sys/fd.hpp"
#include "sys/open_file.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

inline constexpr char kRecordingMagic[6] = {'T', 'A', 'V', 'I', 'K', '\0'};
// (The container versions are in recording_records.hpp: what a record holds
// depends on them.)

// The NodeRecording format a file of container version `version` (0: a
// legacy file, without one) was written with: 2 in legacy and version 1
// files (the latest message of each topic per tick), 3 in later ones
// (every message, in order).
constexpr uint32_t node_format_of_container(uint32_t version) noexcept {
    return version <= 1 ? 2 : kNodeRecordingFormatVersion;
}

// Saves the record whole (nothing is compressed): a file of this container
// version, its checks made as the record is written.
[[nodiscard]] sys::SysResult<void> save_with_compression(const NodeRecording& record,
                                                         const std::filesystem::path& path);
[[nodiscard]] sys::SysResult<void> save_with_compression(const SchedulerRecording& record,
                                                         const std::filesystem::path& path);

// R is NodeRecording or SchedulerRecording.

template <class R>
[[nodiscard]] sys::SysResult<R> load_recording(const std::filesystem::path& path,
                                               sys::FinalLink link = sys::FinalLink::Refuse);

// A directory of recording files opened once: the files in it are opened
// relative to it, whatever its path leads to later.
struct RecordingDir {
    sys::Fd fd;
    std::filesystem::path path;  // for texts
};

// A record loaded from a file, with the directory the file was found in and
// the file's container version (0: a legacy file, without one), which says
// what the record's fields mean where they are not written.
template <class R>
struct FoundRecording {
    R record;
    RecordingDir dir;
    uint32_t container_version = 0;
    // The file (its device and inode), to tell it from the others beside it.
    uint64_t file_dev = 0;
    uint64_t file_ino = 0;
};

// The recording file at `path`, loaded as load_recording loads it (a
// symbolic link there followed only with FinalLink::Follow: the program named
// it), with the directory the file was found in: the files beside it are read
// there (read_node_file_in), also when the link is changed meanwhile.
template <class R>
[[nodiscard]] sys::SysResult<FoundRecording<R>> load_recording_with_dir(
    const std::filesystem::path& path, sys::FinalLink link = sys::FinalLink::Follow);

// A session file `name` in `dir`, read as load_recording reads a file the
// runtime found (never through a link): its record, its container version
// and the file; texts name it dir.path / name.
struct SessionFileContents {
    SchedulerRecording record;
    uint32_t container_version = 0;
    uint64_t file_dev = 0;
    uint64_t file_ino = 0;
};
[[nodiscard]] sys::SysResult<SessionFileContents> read_session_file_in(const RecordingDir& dir,
                                                                       const std::filesystem::path& name);

// How a node file's snapshots are read: kept, or read and checked as they
// would be kept, their message bytes passed over (but read and held against
// their checks in a file of container version 5), and only their ticks
// gathered (what a listing needs to know that the file loads, without
// holding it).
enum class SnapshotUse { Keep, Count };
struct NodeFileContents {
    NodeRecording recording;  // with its snapshots only with SnapshotUse::Keep
    SnapshotTicks ticks;
    uint32_t container_version = 0;  // 0: a legacy file
};

// The node recording file `name` in `dir`, read as load_recording reads a
// file the runtime found (never through a link); texts name it dir.path /
// name.
[[nodiscard]] sys::SysResult<NodeFileContents> read_node_file_in(const RecordingDir& dir,
                                                                 const std::filesystem::path& name, SnapshotUse use);
// The node recording file at `path`, read as load_recording reads it, its
// snapshots kept.
[[nodiscard]] sys::SysResult<NodeFileContents> read_node_file(const std::filesystem::path& path, sys::FinalLink link);

// The temporary name a save writes first.
std::filesystem::path recording_temp_path(const std::filesystem::path& path);

// Creates `dir` private (0700) when missing; refuses it when it is a link,
// not a directory, or another user's.
[[nodiscard]] sys::SysResult<void> prepare_recording_directory(const std::filesystem::path& dir);

// Writes the file at `path` as `body` produces it after the magic and the
// container version, through the temporary name, synced and renamed as
// described above. A failure after the temporary file was made removes it.
using RecordingBody = std::function<sys::SysResult<void>(BufferedFile&)>;
[[nodiscard]] sys::SysResult<void> publish_recording_file(const std::filesystem::path& path, const RecordingBody& body);

// Writes a session record's execution steps to `out`, extending `check` by
// their bytes.
using RecordItems = std::function<sys::SysResult<void>(BufferedFile& out, uint32_t& check)>;
// Writes a node record's snapshots to `out`, each followed by its check
// (snapshot_check), leaving the last one's check in `last` (0 when there is
// none).
using SnapshotWriter = std::function<sys::SysResult<void>(BufferedFile& out, uint32_t& last)>;

// The file of `record` whose `count` snapshots or execution steps are what
// `items` writes, in place of the record's own list (a node head with the
// set-back marks `marks` of those snapshots): how a spooled recording is
// saved.
[[nodiscard]] sys::SysResult<void> publish_record(const std::filesystem::path& path, const NodeRecording& record,
                                                  uint64_t count, std::span<const SetBackMark> marks,
                                                  const SnapshotWriter& items);
[[nodiscard]] sys::SysResult<void> publish_record(const std::filesystem::path& path, const SchedulerRecording& record,
                                                  uint64_t count, const RecordItems& items);

// The check of one snapshot whose encoding is `bytes`, following `before`
// (the check of the snapshot before it, 0 for the first).
inline uint32_t snapshot_check(uint32_t before, std::span<const uint8_t> bytes) noexcept {
    return crc32c_extend(before, bytes);
}

}  // namespace tavik
