// Whole-file reads of the configuration files (parameter file, manifest).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

// The largest parameter file or manifest that is read: 16 MiB. Either is a
// few kilobytes in practice; the parsers take several times the text's size
// in memory, so a larger file is refused before anything is allocated.
inline constexpr uint64_t kMaxConfigFileBytes = 16u << 20;

// Reads all of `path` as UTF-8 text, through one descriptor opened without
// waiting on a FIFO (a symbolic link is followed: the file is the user's).
// Failures are Io errors: the OS error (a directory gives "Is a directory
// (os error 21)", a missing file ENOENT), "not a regular file (a FIFO)" for a
// pipe, socket or device (naming which), "file too large (<size>): <path>"
// for a file above kMaxConfigFileBytes (size_over_limit), or "stream did not
// contain valid UTF-8 at line <l>, column <c>" (first_invalid_utf8).
TResult<std::string> read_utf8_file(const std::filesystem::path& path);

// A size above kMaxConfigFileBytes beside the limit, so that the two read
// differently: "6144.0 MiB, max 16 MiB", or in bytes where a tenth of a MiB
// would show the limit itself: "16777222 bytes, max 16 MiB = 16777216 bytes".
// None: a size not known, only that it is above the limit ("more than 16 MiB").
std::string size_over_limit(std::optional<uint64_t> size);

struct TextPosition {
    size_t line;    // from 1
    size_t column;  // from 1, in characters
};

// Where the first byte of `s` that is not part of well-formed UTF-8 (no
// overlong forms, surrogates or code points above U+10FFFF) stands, counted
// as the YAML and TOML readers count their positions: a line ends at "\n",
// and a byte-order mark at the start is not counted. None when `s` is valid.
std::optional<TextPosition> first_invalid_utf8(std::string_view s) noexcept;

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// Whether `s` (valid UTF-8) holds only white space (Unicode White_Space) or nothing.
bool is_blank(std::string_view s) noexcept;

// The Io error text carried by `e`, else its display text.
std::string io_text(const TavikError& e);

}  // namespace tavik
