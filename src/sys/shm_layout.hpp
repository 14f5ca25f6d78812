// Where the shared-memory files of a namespace live, and which region names
// are acceptable.
//
//   /dev/shm/tavik_<namespace>/        the namespace directory (shm_base_dir)
//       topics/        topic files (named as the region; "/" makes subdirs)
//                      and topic meta files "<sanitised name>.meta"
//       tensors/       tensor pool files "tensor_pool_<id>" (a topic's pool: the
//                      id of its name, topic_pool_id)
//       nodes/         node presence files "<node>.json"
//       scheduler/     scheduler registry files
//       fanout_locks/  endpoint lock files of fan-out regions
//       logs, error_logs   the two shared log rings
//
// Directories are private to the user (0700), files 0600; see shm_dirs.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/sys_error.hpp"

namespace tavik::sys {

inline constexpr std::string_view kShmRoot = "/dev/shm";
inline constexpr std::string_view kNamespaceDirPrefix = "tavik_";
inline constexpr std::string_view kTopicsDir = "topics";
inline constexpr std::string_view kTensorsDir = "tensors";
inline constexpr std::string_view kNodesDir = "nodes";
inline constexpr std::string_view kSchedulerDir = "scheduler";
inline constexpr std::string_view kFanoutLocksDir = "fanout_locks";
inline constexpr std::string_view kLogsFile = "logs";
inline constexpr std::string_view kErrorLogsFile = "error_logs";

inline constexpr size_t kMaxRegionNameBytes = 512;
inline constexpr size_t kMaxRegionComponentBytes = 255;

// "/dev/shm/tavik_<namespace>".
const std::filesystem::path& shm_base_dir();
// shm_base_dir() / "topics" / name. Does not check the name.
std::filesystem::path topic_shm_path(std::string_view name);

// The id of the tensor pool that holds the messages of the topic `name` (a
// tensor topic's copies, a serialized topic's spilled messages): the 32-bit
// FNV-1a of the name's bytes, 0 and 1 both giving 1.
uint32_t topic_pool_id(std::string_view name) noexcept;
// The file name of pool `pool_id` in the "tensors" directory:
// "tensor_pool_<id>".
std::string pool_file_name(uint32_t pool_id);
// The id a pool's file name carries; nothing for a name of another form.
std::optional<uint32_t> pool_id_of_file(std::string_view file_name) noexcept;

// Checks a region name, first failure wins:
//   "SHM region name must not be empty"
//   "SHM region name is too long ({} bytes, max 512)"
//   "SHM region name must not contain a NUL byte"
//   "SHM region name must be relative, got absolute path {}"   ("/" or "\" first)
//   "SHM region name must not be drive-qualified, got {}"      (":" second)
//   "SHM region name must not contain a {} path component, got {}"  ("." / "..")
//   "SHM region name component exceeds 255 bytes in {}"
// Values shown quoted ("..." with backslash escapes). Code EINVAL.
[[nodiscard]] SysResult<void> validate_region_name(std::string_view name);

// `text` in double quotes with backslash escapes for quotes, backslashes and
// control characters (how the OS layer shows names in messages).
std::string quote(std::string_view text);

}  // namespace tavik::sys
