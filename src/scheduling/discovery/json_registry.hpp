// The JSON registry: one small file per user that tells tools outside the
// process which scheduler runs, in which process and directory, and which
// nodes it runs with their topics; rewritten with live state every 5 s.
//
// It lives in the user's home directory (".tavik_registry.json"); without a
// home directory, in a private directory of the user below /tmp
// ("/tmp/tavik-<uid>", mode 0700, never through a link). It is replaced
// whole through a create-new temporary file, never through a link at its
// path, and a run removes it only while it is still the file that run wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/topic_metadata.hpp"

namespace tavik {

// One node as the registry shows it.
struct RegistryNode {
    std::string name;
    uint32_t priority = 0;
    std::vector<TopicMetadata> publishers;
    std::vector<TopicMetadata> subscribers;
    // Snapshot only:
    std::string state = "Unknown";   // NodeState display text
    std::string health = "Unknown";  // see registry_health
    uint64_t error_count = 0;
    uint64_t tick_count = 0;
};

// The document: the loop-start form without `last_snapshot`, the snapshot
// form (with live state) with it.
std::string json_registry_document(uint32_t pid, std::string_view scheduler_name, std::string_view working_dir,
                                   std::optional<uint64_t> last_snapshot, const std::vector<RegistryNode>& nodes);

// `text` with every maximal invalid UTF-8 subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The registry's file; nothing when neither a home directory nor the
// private fallback directory can hold it. `create_fallback` makes the
// fallback directory when it is missing.
std::optional<std::filesystem::path> json_registry_path(bool create_fallback = false);

}  // namespace tavik
