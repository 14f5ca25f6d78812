#include "scheduling/recording/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

std::string node_shown(const NodeRecording& rec) { return sys::escape_control_chars(rec.node_name); }

// The last check of a file of container version 5, read and held against
// `computed`; `what` says what it covers, for the text. Nothing may follow
// it.
void end_with_check(RecordFileReader& r, uint32_t computed, const std::function<std::string()>& what) {
    if (!r.ok()) return;
    const uint32_t stored = r.u32();
    if (!r.ok()) return;
    if (stored != computed) return r.fail(fmt::format("{} does not match its checksum", what()));
    if (r.remaining() != 0) r.fail(fmt::format("{} bytes follow its last checksum", r.remaining()));
}

// A node record of container version 5: each snapshot held against its
// check as it is read, and its head and tail against the last one
// (recording_file.hpp). Each snapshot goes to `each`.
NodeRecording decode_checked_node_recording(RecordFileReader& r, const SnapshotSink& each) {
    NodeRecording rec;
    r.restart_check();
    const uint64_t n = decode_node_head(r, rec, sizeof(uint32_t));
    const uint64_t head_end = r.offset();
    const uint32_t head_check = r.check();
    r.restart_check();
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
        const uint64_t at = r.offset();
        NodeTickSnapshot s = decode_node_tick_snapshot(r);
        const uint32_t computed = r.check();
        const uint64_t end = r.offset();
        const uint32_t stored = r.u32();
        if (!r.ok()) break;
        if (stored != computed) {
            r.fail(fmt::format("snapshot {} of node '{}' (tick {}, bytes {}-{}) does not match its checksum", i,
                               node_shown(rec), s.tick, at, end - 1));
            break;
        }
        r.restart_check(stored);
        each(std::move(s));
    }
    const uint32_t last = r.check();  // 0 when there is no snapshot
    const uint64_t tail_at = r.offset();
    r.restart_check(head_check);
    decode_node_tail(r, rec);
    const uint64_t tail_end = r.offset();
    end_with_check(r, crc32c_extend_u32(r.check(), last), [&] {
        return fmt::format("the head (bytes {}-{}) or the tail (bytes {}-{}) of the recording of node '{}'",
                           kHeaderBytes, head_end - 1, tail_at, tail_end - 1, node_shown(rec));
    });
    return rec;
}

// A node record as a file of container version `version` holds it (0: a
// legacy file, without one).
NodeRecording decode_node_record(RecordFileReader& r, uint32_t version, const SnapshotSink& each = {}) {
    if (version < kCheckedRecordingVersion) return decode_node_recording(r, each);
    if (each) return decode_checked_node_recording(r, each);
    std::vector<NodeTickSnapshot> kept;
    NodeRecording rec = decode_checked_node_recording(r, [&](NodeTickSnapshot&& s) { kept.push_back(std::move(s)); });
    rec.snapshots = std::move(kept);
    return rec;
}

// How each record is decoded from a file of container version `version` (0:
// a legacy file, without one).
template <class R>
R decode_record(RecordFileReader& r, uint32_t version);
template <>
NodeRecording decode_record<NodeRecording>(RecordFileReader& r, uint32_t version) {
    return decode_node_record(r, version);
}
template <>
SchedulerRecording decode_record<SchedulerRecording>(RecordFileReader& r, uint32_t version) {
    if (version >= kCheckedRecordingVersion) r.restart_check();
    SchedulerRecording rec =
        decode_scheduler_recording(r, version >= kSessionNodeTicksVersion      ? SessionTail::WithNodeTicks
                                      : version >= kSessionTailRequiredVersion ? SessionTail::Required
                                                                               : SessionTail::Optional);
    if (version >= kCheckedRecordingVersion) {
        const uint64_t end = r.offset();
        end_with_check(r, r.check(), [&] { return fmt::format("the session record (bytes {}-{})", kHeaderBytes, end - 1); });
    }
    return rec;
}

// A node file's record with what its snapshots say of their ticks, its
// snapshots kept or only counted (SnapshotUse).
NodeFileContents decode_node_file(RecordFileReader& r, uint32_t version, SnapshotUse use) {
    NodeFileContents contents;
    contents.container_version = version;
    if (use == SnapshotUse::Keep) {
        contents.recording = decode_node_record(r, version);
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

// The record `decode` reads from the opened file at `path` (given the reader
// and the container version, 0 for a legacy file): after the magic and the
// container version, or from byte 0 in a legacy file. The file is read from
// its descriptor as it is decoded, never whole.
template <class Decode>
auto decode_recording_file(const sys::OpenedFile& file, const std::filesystem::path& path, Decode&& decode)
    -> sys::SysResult<std::invoke_result_t<Decode&, RecordFileReader&, uint32_t>> {
    const uint64_t size = file.size();
    uint8_t head[kHeaderBytes] = {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
    const auto got = TAVIK_TRY(sys::call([&] { return ::pread(file.get(), head, want, 0); }));
    const bool versioned = static_cast<size_t>(got) >= sizeof kRecordingMagic &&
                           std::memcmp(head, kRecordingMagic, sizeof kRecordingMagic) == 0;
    auto read_failed = [&](const sys::SysError& e) {
        return sys::SysError(fmt::format("Reading recording file {} failed", sys::shown_path(path)), e);
    };
    // What the file holds is kept in memory: more than the process may have
    // is an error, not an end.
    using Record = std::invoke_result_t<Decode&, RecordFileReader&, uint32_t>;
    auto decoded = [&](RecordFileReader& r, uint32_t version) -> sys::SysResult<Record> {
        try {
            return decode(r, version);
        } catch (const std::bad_alloc&) {
            return err(sys::SysError(fmt::format("Recording file {} ({} bytes) does not fit in the memory this "
                                                 "process can have",
                                                 sys::shown_path(path), size),
                                     ENOMEM));
        }
    };
    if (!versioned) {
        RecordFileReader r(file.get(), 0, size);
        auto rec = TAVIK_TRY(decoded(r, 0));
        if (r.read_error()) return err(read_failed(*r.read_error()));
        if (!r.ok())
            return err(sys::SysError(fmt::format("Failed to load recording (no version header, legacy format): {}. "
                                                 "File: {}",
                                                 r.error()->text, sys::shown_path(path))));
        return rec;
    }
    if (static_cast<size_t>(got) < kHeaderBytes)
        return err(sys::SysError(fmt::format("Recording file {} is damaged: it ends inside its {}-byte header ({} bytes)",
                                             sys::shown_path(path), kHeaderBytes, got)));
    uint32_t version = 0;
    std::memcpy(&version, head + sizeof kRecordingMagic, sizeof version);
    if (version < kOldestRecordingContainerVersion || version > kRecordingContainerVersion)
        return err(sys::SysError(fmt::format("Unsupported recording format version {} (supported: {} to {}). File: {}",
                                             version, kOldestRecordingContainerVersion, kRecordingContainerVersion,
                                             sys::shown_path(path))));
    RecordFileReader r(file.get(), kHeaderBytes, size);
    auto rec = TAVIK_TRY(decoded(r, version));
    if (r.read_error()) return err(read_failed(*r.read_error()));
    if (!r.ok())
        return err(
            sys::SysError(fmt::format("Recording file {} is damaged: {}", sys::shown_path(path), r.error()->text)));
    return rec;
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
    return decode_recording_file(file, path, decode_record<R>);
}

template <class R>
sys::SysResult<FoundRecording<R>> load_recording_with_dir(const std::filesystem::path& path, sys::FinalLink link) {
    sys::OpenedInDir opened = TAVIK_TRY(sys::open_regular_file_in_dir(path, O_RDONLY, {kRecordingFile.what, link}));
    uint32_t container_version = 0;
    R record = TAVIK_TRY(decode_recording_file(opened.file, path, [&](RecordFileReader& r, uint32_t version) {
        container_version = version;
        return decode_record<R>(r, version);
    }));
    return FoundRecording<R>{std::move(record), RecordingDir{std::move(opened.dir), std::move(opened.dir_path)},
                             container_version};
}

sys::SysResult<NodeFileContents> read_node_file_in(const RecordingDir& dir, const std::filesystem::path& name,
                                                   SnapshotUse use) {
    const auto file = TAVIK_TRY(sys::open_regular_file_at(dir.fd, dir.path, name, O_RDONLY, kRecordingFile));
    return decode_recording_file(file, dir.path / name, [&](RecordFileReader& r, uint32_t version) {
        return decode_node_file(r, version, use);
    });
}

sys::SysResult<NodeFileContents> read_node_file(const std::filesystem::path& path, sys::FinalLink link) {
    const auto file = TAVIK_TRY(sys::open_regular_file(path, O_RDONLY, {kRecordingFile.what, link}));
    return decode_recording_file(file, path, [](RecordFileReader& r, uint32_t version) {
        return decode_node_file(r, version, SnapshotUse::Keep);
    });
}

template sys::SysResult<NodeRecording> load_recording<NodeRecording>(const std::filesystem::path&, sys::FinalLink);
template sys::SysResult<SchedulerRecording> load_recording<SchedulerRecording>(const std::filesystem::path&,
                                                                               sys::FinalLink);
template sys::SysResult<FoundRecording<SchedulerRecording>> load_recording_with_dir<SchedulerRecording>(
    const std::filesystem::path&, sys::FinalLink);

}  // namespace tavik
