/*
 * Writes and reads recording files, each holding one NodeRecording or SchedulerRecording. A save
 * prepares the parent directory, writes the container image from recording_file_bytes to the
 * temporary name through a BufferedFile, and renames it over the target. A load first checks the
 * file's size and type with stat, reads it whole up to kRecordingLoadLimit, and then picks the
 * decoder on the magic: a bare legacy record from byte 0, or a version check and the record after
 * the 10-byte header. Both templates are instantiated here for the two record types only.
 */
#include "scheduling/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/format.hpp"
#include "scheduling/buffered_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

// These overloads let recording_file_bytes encode either record type by overload resolution alone.
void encode_record(compact::Writer& w, const NodeRecording& r) { encode(w, r); }
void encode_record(compact::Writer& w, const SchedulerRecording& r) { encode(w, r); }

// The decoders differ in name but not in argument, so the type is chosen by explicit
// specialisation rather than by overload.
template <class R>
R decode_record(compact::Reader& r);
template <>
NodeRecording decode_record<NodeRecording>(compact::Reader& r) { return decode_node_recording(r); }
template <>
SchedulerRecording decode_record<SchedulerRecording>(compact::Reader& r) { return decode_scheduler_recording(r); }

// Reads the whole file; at most `limit` bytes are taken (the size was checked
// before, this only guards against a file that grows meanwhile).
sys::SysResult<std::vector<uint8_t>> read_all(int fd, uint64_t limit) {
    std::vector<uint8_t> data;
    uint8_t buf[8192];
    // The loop ends at the limit or at end of file (read returns 0). With 10 bytes left under the
    // limit, want is 10, not 8192, so no more than `limit` bytes are ever taken.
    while (data.size() < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - data.size()));
        auto n = TAVIK_TRY(sys::call([&] { return ::read(fd, buf, want); }));
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

// The record's directory: created private, and refused when it is a link,
// not a directory, or another user's.
sys::SysResult<void> prepare_directory(const std::filesystem::path& dir) {
    // The directory is created first so that the checks below see the directory actually used;
    // lstat reports a link itself rather than its target.
    TAVIK_TRY_VOID(sys::mkdir_all(dir, 0700));
    struct stat st {};
    TAVIK_TRY_VOID(sys::call_void([&] { return ::lstat(dir.c_str(), &st); }));
    // The link test comes first because a link is never S_ISDIR under lstat and would otherwise be
    // reported as "is not a directory".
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

}  // namespace

std::filesystem::path recording_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    // "dir/node.tavik" becomes "dir/node.tavik.tmp", which sits beside the target so the rename
    // stays in one directory.
    temp.replace_extension("tavik.tmp");
    return temp;
}

template <class R>
std::vector<uint8_t> recording_file_bytes(const R& record) {
    std::vector<uint8_t> out;
    out.reserve(4096);
    compact::Writer w(out);
    w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
    w.u32(kRecordingContainerVersion);
    encode_record(w, record);
    return out;
}

template <class R>
sys::SysResult<void> save_with_compression(const R& record, const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // An empty parent means a bare file name in the current directory, which is neither created
    // nor checked.
    if (!parent.empty()) TAVIK_TRY_VOID(prepare_directory(parent));
    const auto temp = recording_temp_path(path);
    // O_NOFOLLOW refuses a link at the temporary name, and O_TRUNC discards a temporary file left
    // by an earlier save.
    auto fd = TAVIK_TRY(sys::Fd::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    {
        BufferedFile out(std::move(fd));
        const auto bytes = recording_file_bytes(record);
        TAVIK_TRY_VOID(out.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        TAVIK_TRY_VOID(out.flush());
    }
    // The BufferedFile's scope ended after flush, so the rename only publishes bytes that were
    // written; a reader sees the old file or the new one, never a partial one.
    return sys::call_void([&] { return ::rename(temp.c_str(), path.c_str()); });
}

template <class R>
sys::SysResult<R> load_recording(const std::filesystem::path& path) {
    struct stat st {};
    // Size and type are checked before the open so that an oversized file is refused without
    // reading any of it.
    TAVIK_TRY_VOID(sys::call_void([&] { return ::stat(path.c_str(), &st); }));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kRecordingLoadLimit)
        return err(sys::SysError(fmt::format("Recording file too large ({} MB, max {} MB): {}",
                                             fixed_float(static_cast<double>(size) / 1048576.0, 1),
                                             kRecordingLoadLimit / 1048576, path.string()),
                                 EINVAL));
    // Only regular files: a FIFO or device could block or never end.
    if (!S_ISREG(st.st_mode))
        return err(sys::SysError(fmt::format("Recording path is not a regular file: {}", path.string()), EINVAL));
    auto fd = TAVIK_TRY(sys::Fd::open(path, O_RDONLY));
    // The limit is passed again, so a file that grew past 100 MiB after the stat is cut at the
    // limit and decoded from what was read.
    const auto data = TAVIK_TRY(read_all(fd.get(), kRecordingLoadLimit));

    // A file shorter than 6 bytes, or one without the whole magic, is decoded as legacy.
    const bool versioned = data.size() >= sizeof kRecordingMagic &&
                           std::memcmp(data.data(), kRecordingMagic, sizeof kRecordingMagic) == 0;
    if (!versioned) {
        compact::Reader r(data.data(), data.size());
        R rec = decode_record<R>(r);
        if (!r.ok())
            return err(sys::SysError(fmt::format("Failed to load recording (no version header, legacy format): {}. "
                                                 "File: {}",
                                                 r.error()->text, path.string())));
        return rec;
    }
    // The magic is present, but there are fewer than 10 bytes, so there is no room for the version
    // field.
    if (data.size() < sizeof kRecordingMagic + sizeof(uint32_t))
        return err(sys::SysError("failed to fill whole buffer"));
    uint32_t version = 0;
    std::memcpy(&version, data.data() + sizeof kRecordingMagic, sizeof version);
    // Only container version 1 is accepted.
    if (version != kRecordingContainerVersion)
        return err(sys::SysError(fmt::format("Unsupported recording format version {} (supported: {}). File: {}",
                                             version, kRecordingContainerVersion, path.string())));
    const size_t header = sizeof kRecordingMagic + sizeof(uint32_t);
    compact::Reader r(data.data() + header, data.size() - header);
    R rec = decode_record<R>(r);
    if (!r.ok()) return err(sys::SysError(r.error()->text));
    return rec;
}

// These explicit instantiations let callers of the header link against the definitions kept in
// this file.
template std::vector<uint8_t> recording_file_bytes<NodeRecording>(const NodeRecording&);
template std::vector<uint8_t> recording_file_bytes<SchedulerRecording>(const SchedulerRecording&);
template sys::SysResult<void> save_with_compression<NodeRecording>(const NodeRecording&, const std::filesystem::path&);
template sys::SysResult<void> save_with_compression<SchedulerRecording>(const SchedulerRecording&,
                                                                         const std::filesystem::path&);
template sys::SysResult<NodeRecording> load_recording<NodeRecording>(const std::filesystem::path&);
template sys::SysResult<SchedulerRecording> load_recording<SchedulerRecording>(const std::filesystem::path&);

}  // namespace tavik
