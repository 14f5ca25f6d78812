#include "scheduling/recording/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "scheduling/recording/record_file_reader.hpp"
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

// Where the snapshots of a node record go, one by one, as they are read.
using SnapshotSink = std::function<void(NodeTickSnapshot&&)>;

// The last check of a file of container version 5, read and held against
// `computed`; `what` says what it covers, for the text, and `part` names the
// part a failure to read it comes in. Nothing may follow it.
void end_with_check(RecordFileReader& r, uint32_t computed, const std::function<std::string()>& what,
                    std::string_view part) {
    if (!r.ok()) return;
    const uint64_t at = r.offset();
    const uint32_t stored = r.u32("checksum");
    if (!r.ok()) return r.name_part(part);
    if (stored != computed) return r.fail_at(at, fmt::format("{} does not match its checksum", what()));
    if (r.remaining() != 0)
        r.fail(fmt::format("{} bytes follow its last checksum, from byte {}", r.remaining(), r.offset()));
}

// A node record as a file of container version `version` holds it (0: a
// legacy file, without one), each snapshot to `each` as it is read. A
// failure names the part of the record it came in: the head, snapshot i
// (the byte where it begins and, once it was read, its tick) or the tail;
// never the node by the name its bytes read, which may be what is damaged.
// In a file of version 5 each snapshot is held against its check as it is
// read, and its head and tail against the last one (recording_file.hpp).
NodeRecording decode_node_record(RecordFileReader& r, uint32_t version, const SnapshotSink& each) {
    const bool checked = version >= kCheckedRecordingVersion;
    NodeRecording rec;
    const uint64_t head_at = r.offset();
    if (checked) r.restart_check();
    const uint64_t n = decode_node_head(r, rec, checked ? sizeof(uint32_t) : 0);
    if (!r.ok()) {
        r.name_part(fmt::format("the head (from byte {})", head_at));
        return rec;
    }
    const uint64_t head_end = r.offset();
    const uint32_t head_check = r.check();
    if (checked) r.restart_check();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = r.offset();
        NodeTickSnapshot s = decode_node_tick_snapshot(r);
        const uint64_t end = r.offset();
        const uint32_t computed = r.check();
        const uint32_t stored = checked ? r.u32("checksum") : computed;
        if (!r.ok()) {
            const bool tick_read = r.failed_at() >= at + sizeof s.tick;
            r.name_part(tick_read ? fmt::format("snapshot {} (from byte {}, tick {})", i, at, s.tick)
                                  : fmt::format("snapshot {} (from byte {})", i, at));
            return rec;
        }
        if (stored != computed) {
            r.fail_at(at, fmt::format("snapshot {} (tick {}, bytes {}-{}) does not match its checksum", i, s.tick, at,
                                      end - 1));
            return rec;
        }
        if (checked) r.restart_check(stored);
        each(std::move(s));
    }
    const uint32_t last = r.check();  // 0 when there is no snapshot
    const uint64_t tail_at = r.offset();
    if (checked) r.restart_check(head_check);
    decode_node_tail(r, rec);
    const uint64_t tail_end = r.offset();
    const std::string tail = fmt::format("the tail (from byte {})", tail_at);
    if (!r.ok()) {
        r.name_part(tail);
        return rec;
    }
    if (checked) {
        end_with_check(r, crc32c_extend_u32(r.check(), last), [&] {
            return fmt::format("the head (bytes {}-{}) or the tail (bytes {}-{})", head_at, head_end - 1, tail_at,
                               tail_end - 1);
        }, tail);
    }
    return rec;
}

// A node record with its snapshots kept.
NodeRecording decode_whole_node_record(RecordFileReader& r, uint32_t version) {
    std::vector<NodeTickSnapshot> kept;
    NodeRecording rec = decode_node_record(r, version, [&](NodeTickSnapshot&& s) { kept.push_back(std::move(s)); });
    rec.snapshots = std::move(kept);
    return rec;
}

// A session record as a file of container version `version` holds it (0: a
// legacy file, without one); a failure names it as the part it came in.
SchedulerRecording decode_session_record(RecordFileReader& r, uint32_t version) {
    const bool checked = version >= kCheckedRecordingVersion;
    const uint64_t at = r.offset();
    if (checked) r.restart_check();
    SchedulerRecording rec =
        decode_scheduler_recording(r, version >= kSessionNodeTicksVersion      ? SessionTail::WithNodeTicks
                                      : version >= kSessionTailRequiredVersion ? SessionTail::Required
                                                                               : SessionTail::Optional);
    const uint64_t end = r.offset();
    const std::string part = fmt::format("the session record (from byte {})", at);
    if (!r.ok()) {
        r.name_part(part);
        return rec;
    }
    if (checked)
        end_with_check(
            r, r.check(), [&] { return fmt::format("the session record (bytes {}-{})", at, end - 1); }, part);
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
    if (use == SnapshotUse::Keep) {
        contents.recording = decode_whole_node_record(r, version);
        contents.ticks = SnapshotTicks::of(contents.recording.snapshots);
    } else {
        r.skip_byte_strings(true);
        contents.recording =
            decode_node_record(r, version, [&](NodeTickSnapshot&& s) { contents.ticks.add(s.tick, s.timestamp_us); });
    }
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
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(end - begin, 64 * 1024)));
    uint32_t check = 0;
    for (uint64_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, buf.size()));
        const ssize_t got = TEMP_FAILURE_RETRY(::pread(fd, buf.data(), want, static_cast<off_t>(at)));
        if (got <= 0) return std::nullopt;
        check = crc32c_extend(check, buf.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    uint32_t stored = 0;
    if (TEMP_FAILURE_RETRY(::pread(fd, &stored, sizeof stored, static_cast<off_t>(end))) != sizeof stored)
        return std::nullopt;
    return stored == check;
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
    auto attempt = [&](uint64_t begin, uint32_t as_version) {
        Attempt<Record> a;
        RecordFileReader r(file.get(), begin, size);
        try {
            Record rec = decode(r, as_version);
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
    // A file of this version whose container version field was changed.
    auto reads_whole_as_this_version = [&] {
        return got >= kHeaderBytes && attempt(kHeaderBytes, kRecordingContainerVersion).record.has_value();
    };
    auto version_damaged = [&] {
        return damaged(fmt::format("its header's container version (bytes 6-9) reads {}, but what follows reads whole "
                                   "as a file of version {}, every checksum matching",
                                   version, kRecordingContainerVersion));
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
        if (reads_whole_as_this_version()) return version_damaged();
        return err(sys::SysError(fmt::format("Unsupported recording format version {} (supported: {} to {}). File: {}",
                                             version, kOldestRecordingContainerVersion, kRecordingContainerVersion,
                                             shown)));
    }
    Attempt<Record> a = attempt(kHeaderBytes, version);
    if (a.stop) return err(std::move(*a.stop));
    if (version < kCheckedRecordingVersion && (!a.record || a.left != 0) && reads_whole_as_this_version())
        return version_damaged();
    if (a.record) return Decoded<Record>{std::move(*a.record), version};
    if constexpr (std::is_same_v<Record, SchedulerRecording>) {
        if (version >= kCheckedRecordingVersion && matches_its_last_check(file.get(), kHeaderBytes, size) == false)
            return damaged(fmt::format("the session record (bytes {}-{}) does not match its checksum", kHeaderBytes,
                                       size - sizeof(uint32_t) - 1));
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
        return sys::call_void([&] { return ::rename(temp.c_str(), path.c_str()); });
    }();
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename itself survives a power loss once the directory is synced;
    // a failure here leaves a complete file under its name.
    (void)sync_directory_of(path);
    return {};
}

sys::SysResult<void> publish_record(const std::filesystem::path& path, const NodeRecording& record, uint64_t count,
                                    const SnapshotWriter& items) {
    return publish_recording_file(path, [&](BufferedFile& out) -> sys::SysResult<void> {
        uint32_t check = 0;
        TAVIK_TRY_VOID(write_checked(out, check, [&](compact::Writer& w) { encode_head(w, record, count); }));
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
    return publish_record(path, record, item_count(record), [&](BufferedFile& out, uint32_t& last) {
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
                             read.version};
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
