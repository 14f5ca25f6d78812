// Small helpers of the shared-memory layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::sys {

// Sum of the sizes of the regular files in the tree below `path` (links
// followed for classification; what cannot be listed or examined counts 0).
uint64_t dir_size_bytes(const std::filesystem::path& path) noexcept;

// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB" (binary units, one decimal).
std::string format_bytes_compact(uint64_t bytes);

// Trimmed, ASCII lower-cased: "1"/"true"/"yes"/"on" -> true,
// "0"/"false"/"no"/"off" -> false, anything else -> none.
std::optional<bool> parse_bool_flag(std::string_view text);

}  // namespace tavik::sys

namespace tavik::sys {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tavik::sys
