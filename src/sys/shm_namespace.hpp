// The shared-memory namespace of this process.
//
// Chosen once, at the first call of shm_namespace() (concurrent first callers
// wait for the one initialisation), and never changed afterwards:
//   1. TAVIK_NAMESPACE, when set, valid UTF-8, not empty and not only "_"
//      after sanitize_namespace;
//   2. for a test executable (its directory is named "deps", or its file stem
//      ends in "-" and 16 lowercase hex digits): "test_" + the 16 lowercase hex
//      digits of the 64-bit FNV-1a hash of the directory above the outermost
//      "deps" or "build" directory on its path (its own directory when none);
//      that value is then exported into TAVIK_NAMESPACE when the variable is
//      absent, so child processes share it;
//   3. "default".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::sys {

// The namespace of this process (initialising it on first call).
const std::string& shm_namespace();

// Every character (a Unicode scalar: a multi-byte UTF-8 sequence counts once)
// that is not an ASCII letter or digit becomes "_".
std::string sanitize_namespace(std::string_view text);

// The namespace rules above for a given TAVIK_NAMESPACE value (none: unset)
// and executable path (none: unknown). Pure: reads and writes nothing.
std::string generate_namespace(std::optional<std::string_view> env_value,
                               const std::optional<std::filesystem::path>& exe);

// What the first shm_namespace() call does, for the executable `exe`: reads
// TAVIK_NAMESPACE, applies the rules and, for a test namespace, sets
// TAVIK_NAMESPACE to it when the variable is absent.
std::string choose_namespace(const std::optional<std::filesystem::path>& exe);

// Whether an executable at `exe` counts as a test build (rule 2).
bool is_test_executable(const std::filesystem::path& exe);

// "test_" + FNV-1a hash of the directory chosen from `exe_dir` (rule 2).
std::string test_namespace_for(const std::filesystem::path& exe_dir);

// 64-bit FNV-1a of `bytes`.
uint64_t fnv1a64(std::string_view bytes) noexcept;

}  // namespace tavik::sys
