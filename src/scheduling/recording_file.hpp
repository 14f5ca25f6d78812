// Recording files: one NodeRecording or SchedulerRecording per file.
//
//   offset 0   6 bytes  magic "TAVIK\0"
//   offset 6   u32 LE   container version, 1
//   offset 10  ...      the record in the compact encoding; bytes after it are ignored
//
// A file that does not start with the magic is a legacy file: the bare record
// from byte 0. Files larger than 100 MiB are refused before anything is read.
//
// Saving writes a temporary "<name>.tavik.tmp" (mode 0600, never through a
// symbolic link) and renames it into place; the directory is created private
// (0700) and must be a directory of the user's own, not a link.
#pragma once

#include <cstdint>
#include <filesystem>

#include "scheduling/recording_records.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

inline constexpr char kRecordingMagic[6] = {'T', 'A', 'V', 'I', 'K', '\0'};
inline constexpr uint32_t kRecordingContainerVersion = 1;
inline constexpr uint64_t kRecordingLoadLimit = 104'857'600;  // 100 MiB

// R is NodeRecording or SchedulerRecording.
template <class R>
[[nodiscard]] sys::SysResult<void> save_with_compression(const R& record, const std::filesystem::path& path);

template <class R>
[[nodiscard]] sys::SysResult<R> load_recording(const std::filesystem::path& path);

// The whole file image of a record as saved (container and record).
template <class R>
std::vector<uint8_t> recording_file_bytes(const R& record);

// The temporary name a save writes first.
std::filesystem::path recording_temp_path(const std::filesystem::path& path);

}  // namespace tavik
