#include "scheduling/recording/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "sys/buffered_file.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

// A record's own list: snapshots or execution steps.
uint64_t item_count(const NodeRecording& r) { return r.snapshots.size(); }
uint64_t item_count(const SchedulerRecording& r) { return r.execution_order.size(); }
void encode_items(compact::Writer& w, const NodeRecording& r) {
    for (const auto& s : r.snapshots) encode(w, s);
}
void encode_items(compact::Writer& w, const SchedulerRecording& r) {
    for (const auto& step : r.execution_order) encode_step(w, step);
}

// What `encode` writes, appended to `out`.
template <class Encode>
sys::SysResult<void> write_encoded(BufferedFile& out, Encode&& encode) {
    std::vector<uint8_t> bytes;
    compact::Writer w(bytes);
    encode(w);
    return out.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <class R>
R decode_record(compact::Reader& r);
template <>
NodeRecording decode_record<NodeRecording>(compact::Reader& r) { return decode_node_recording(r); }
template <>
SchedulerRecording decode_record<SchedulerRecording>(compact::Reader& r) { return decode_scheduler_recording(r); }

// A recording file is read through one descriptor, opened without waiting on
// a FIFO: another process may swap what the name holds.
constexpr sys::OpenRules kRecordingFile{"Recording file"};

// `file`, the recording file at `path`, unless it is above kRecordingLoadLimit.
sys::SysResult<sys::OpenedFile> within_load_limit(sys::OpenedFile file, const std::filesystem::path& path) {
    if (file.size() > kRecordingLoadLimit)
        return err(sys::SysError(fmt::format("Recording file too large ({} MB, max {} MB): {}",
                                             fixed_float(static_cast<double>(file.size()) / 1048576.0, 1),
                                             kRecordingLoadLimit / 1048576, sys::shown_path(path)),
                                 EINVAL));
    return file;
}

// The recording file at `path`, opened; one above kRecordingLoadLimit is refused.
sys::SysResult<sys::OpenedFile> open_recording_file(const std::filesystem::path& path, sys::FinalLink link) {
    return within_load_limit(TAVIK_TRY(sys::open_regular_file(path, O_RDONLY, {kRecordingFile.what, link})), path);
}

// Session files are small but for the execution order of single-stepped
// sessions, which can run to many megabytes and comes after the node files.
constexpr size_t kSessionHead = 64 * 1024;

// What a versioned session file longer than kSessionHead says, from its head
// (its node files) and its last two bytes; none when its head does not hold
// them.
std::optional<SessionIndex> index_from_head_and_tail(const sys::OpenedFile& file) {
    std::vector<uint8_t> head(kSessionHead);
    if (::pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
    const size_t header = sizeof kRecordingMagic + sizeof(uint32_t);
    uint32_t version = 0;
    std::memcpy(&version, head.data() + sizeof kRecordingMagic, sizeof version);
    if (std::memcmp(head.data(), kRecordingMagic, sizeof kRecordingMagic) != 0 ||
        version < kOldestRecordingContainerVersion || version > kRecordingContainerVersion)
        return std::nullopt;
    compact::Reader r(head.data() + header, head.size() - header);
    SessionIndex index;
    index.node_files = decode_scheduler_node_files(r);
    if (!r.ok()) return std::nullopt;
    uint8_t tail[sizeof kCompleteSessionTail];
    if (::pread(file.get(), tail, sizeof tail, static_cast<off_t>(file.size() - sizeof tail)) != sizeof tail)
        return std::nullopt;
    index.node_files_complete = std::memcmp(tail, kCompleteSessionTail, sizeof tail) == 0;
    return index;
}

// The record `decode` reads from the file's bytes `data`: after the magic and
// the container version, or from byte 0 in a legacy file.
template <class Decode>
auto decode_recording_file(const std::string& data, const std::filesystem::path& path, Decode&& decode)
    -> sys::SysResult<std::invoke_result_t<Decode&, compact::Reader&>> {
    const bool versioned = data.size() >= sizeof kRecordingMagic &&
                           std::memcmp(data.data(), kRecordingMagic, sizeof kRecordingMagic) == 0;
    if (!versioned) {
        compact::Reader r(data.data(), data.size());
        auto rec = decode(r);
        if (!r.ok())
            return err(sys::SysError(fmt::format("Failed to load recording (no version header, legacy format): {}. "
                                                 "File: {}",
                                                 r.error()->text, sys::shown_path(path))));
        return rec;
    }
    const size_t header = sizeof kRecordingMagic + sizeof(uint32_t);
    if (data.size() < header)
        return err(sys::SysError(fmt::format("Recording file {} is damaged: it ends inside its {}-byte header ({} bytes)",
                                             sys::shown_path(path), header, data.size())));
    uint32_t version = 0;
    std::memcpy(&version, data.data() + sizeof kRecordingMagic, sizeof version);
    if (version < kOldestRecordingContainerVersion || version > kRecordingContainerVersion)
        return err(sys::SysError(fmt::format("Unsupported recording format version {} (supported: {}, {}). File: {}",
                                             version, kOldestRecordingContainerVersion, kRecordingContainerVersion,
                                             sys::shown_path(path))));
    compact::Reader r(data.data() + header, data.size() - header);
    auto rec = decode(r);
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

template <class R>
sys::SysResult<void> publish_record(const std::filesystem::path& path, const R& record, uint64_t count,
                                    const RecordingBody& items) {
    return publish_recording_file(path, [&](BufferedFile& out) -> sys::SysResult<void> {
        TAVIK_TRY_VOID(write_encoded(out, [&](compact::Writer& w) { encode_head(w, record, count); }));
        TAVIK_TRY_VOID(items(out));
        return write_encoded(out, [&](compact::Writer& w) { encode_tail(w, record); });
    });
}

template <class R>
sys::SysResult<void> save_with_compression(const R& record, const std::filesystem::path& path) {
    return publish_record(path, record, item_count(record), [&](BufferedFile& out) {
        return write_encoded(out, [&](compact::Writer& w) { encode_items(w, record); });
    });
}

// The record R of the opened recording file `file`, whose path is `path`.
template <class R>
sys::SysResult<R> load_opened(sys::OpenedFile opened, const std::filesystem::path& path) {
    const auto file = TAVIK_TRY(within_load_limit(std::move(opened), path));
    const std::string data = TAVIK_TRY(sys::read_to_end(file, kRecordingLoadLimit, path, kRecordingFile));
    return decode_recording_file(data, path, decode_record<R>);
}

template <class R>
sys::SysResult<R> load_recording(const std::filesystem::path& path, sys::FinalLink link) {
    return load_opened<R>(TAVIK_TRY(sys::open_regular_file(path, O_RDONLY, {kRecordingFile.what, link})), path);
}

template <class R>
sys::SysResult<std::pair<R, RecordingDir>> load_recording_with_dir(const std::filesystem::path& path) {
    sys::OpenedInDir opened =
        TAVIK_TRY(sys::open_regular_file_in_dir(path, O_RDONLY, {kRecordingFile.what, sys::FinalLink::Follow}));
    R record = TAVIK_TRY(load_opened<R>(std::move(opened.file), path));
    return std::pair<R, RecordingDir>(std::move(record),
                                      RecordingDir{std::move(opened.dir), std::move(opened.dir_path)});
}

template <class R>
sys::SysResult<R> load_recording_in(const RecordingDir& dir, const std::filesystem::path& name) {
    return load_opened<R>(TAVIK_TRY(sys::open_regular_file_at(dir.fd, dir.path, name, O_RDONLY, kRecordingFile)),
                          dir.path / name);
}

sys::SysResult<SessionIndex> load_session_index(const std::filesystem::path& path) {
    const auto file = TAVIK_TRY(open_recording_file(path, sys::FinalLink::Refuse));
    if (file.size() > kSessionHead) {
        if (auto index = index_from_head_and_tail(file)) return *std::move(index);
    }
    const std::string data = TAVIK_TRY(sys::read_to_end(file, kRecordingLoadLimit, path, kRecordingFile));
    return decode_recording_file(data, path, decode_session_index);
}

template sys::SysResult<void> publish_record<NodeRecording>(const std::filesystem::path&, const NodeRecording&,
                                                             uint64_t, const RecordingBody&);
template sys::SysResult<void> publish_record<SchedulerRecording>(const std::filesystem::path&,
                                                                  const SchedulerRecording&, uint64_t,
                                                                  const RecordingBody&);
template sys::SysResult<void> save_with_compression<NodeRecording>(const NodeRecording&, const std::filesystem::path&);
template sys::SysResult<void> save_with_compression<SchedulerRecording>(const SchedulerRecording&,
                                                                         const std::filesystem::path&);
template sys::SysResult<NodeRecording> load_recording<NodeRecording>(const std::filesystem::path&, sys::FinalLink);
template sys::SysResult<SchedulerRecording> load_recording<SchedulerRecording>(const std::filesystem::path&,
                                                                               sys::FinalLink);
template sys::SysResult<std::pair<SchedulerRecording, RecordingDir>> load_recording_with_dir<SchedulerRecording>(
    const std::filesystem::path&);
template sys::SysResult<NodeRecording> load_recording_in<NodeRecording>(const RecordingDir&,
                                                                        const std::filesystem::path&);

}  // namespace tavik
