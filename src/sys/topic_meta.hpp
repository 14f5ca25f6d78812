// The topic meta file: "topics/<sanitised name>.meta" in the namespace
// directory, one compact JSON object
//   {"name":"camera/left","size":65536,"creator_pid":123,"created_at":1700000000}
// written by the creator of a topic region and removed by its last holder.
// Nothing reads it back; it tells a person looking at /dev/shm what a file is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/sys_error.hpp"

namespace tavik::sys {

// shm_base_dir() / "topics" / (sanitize_namespace(name) + ".meta").
std::filesystem::path topic_meta_path(std::string_view name);

// The JSON text for the given values (name JSON-escaped).
std::string topic_meta_json(std::string_view name, uint64_t size, uint32_t creator_pid,
                            uint64_t created_at);

// Creates the topics directory (create_shm_dir_all), writes the file (created
// or truncated) and narrows it to 0600 (a failure of that last step is ignored).
[[nodiscard]] SysResult<void> write_topic_meta(std::string_view name, uint64_t size);

// Unlinks the meta file; never fails ("not found" is silent, other failures go
// to the debug diagnostics).
void remove_topic_meta(std::string_view name) noexcept;

}  // namespace tavik::sys
