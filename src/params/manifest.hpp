// The project manifest "tavik.toml": found from the working directory upward,
// it gives the robot's name and the driver entries. Reading it never imports
// or runs driver code: entries are plain data handed to whoever loads drivers.
//
// Every failure is a configuration error (ConfigError::Other), a file above
// 16 MiB (kMaxConfigFileBytes) and one nested deeper than kMaxManifestNesting
// levels among them. Missing or malformed pieces inside a readable manifest
// are not errors: they give no name, no entries, or a skipped entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "params/node_params.hpp"

namespace tavik {

inline constexpr std::string_view kManifestName = "tavik.toml";
// How many directories find_manifest looks at: the working directory and up
// to nine of its ancestors.
inline constexpr int kManifestSearchDepth = 10;
// How deep a manifest may nest (see toml_nesting.hpp for how levels are
// counted); a deeper one is refused before it is parsed. The TOML reader
// holds arrays and inline tables to the same number on its own.
inline constexpr size_t kMaxManifestNesting = 256;
// The source key naming a package of the C++ package registry (ConanCenter).
inline constexpr std::string_view kRegistryPackageKey = "conan";

// One driver entry of the manifest: a sub-table of [hardware] (or [drivers]).
struct DriverEntry {
    std::string name;    // the entry's key in the driver table
    std::string source;  // which driver to load, see load_config_entries
    NodeParams params;   // every non-reserved key of the entry
};

// The absolute path of the first "tavik.toml" (any kind of entry, links
// followed) in the working directory or its ancestors, at most
// kManifestSearchDepth directories, stopping at the root.
TResult<std::filesystem::path> find_manifest();

// `robot.name` of the found manifest; none when it is not a string.
TResult<std::optional<std::string>> robot_name();
// `robot.name` of the manifest at `path` (relative to the working directory).
TResult<std::optional<std::string>> robot_name_from(const std::filesystem::path& path);

// The driver entries of the manifest at `path`, in byte order of their names.
// The driver table is `hardware`, or `drivers` only when the manifest has no
// top-level `hardware` key. An entry's source is the first string among its
// keys use, mirel, node, package, exec ("exec:<command>"), pip and the
// registry-package key; entries that are not tables or have no source are
// skipped. The reserved keys (the seven source keys, sim, args, source,
// simulated) never become parameters.
TResult<std::vector<DriverEntry>> load_config_entries(const std::filesystem::path& path);

}  // namespace tavik
