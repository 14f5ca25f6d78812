// The process-wide log level: 0 off, 1 error, 2 warn, 3 info, 4 debug.
//
// Read once from TAVIK_LOG_LEVEL on first use and never changed afterwards.
// Two threads that log first at the same moment may both read the variable
// (and both print the warning about a bad value); the result is the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik {

inline constexpr uint8_t kLevelOff = 0;
inline constexpr uint8_t kLevelError = 1;
inline constexpr uint8_t kLevelWarn = 2;
inline constexpr uint8_t kLevelInfo = 3;
inline constexpr uint8_t kLevelDebug = 4;
inline constexpr uint8_t kLevelDefault = kLevelDebug;

// Trims white space and lowers ASCII letters, then accepts off/none/silent,
// err/error, warn/warning, info, debug/trace/all. Anything else (digits and
// the empty text included) gives nothing.
std::optional<uint8_t> parse_level(std::string_view text);

// Reads TAVIK_LOG_LEVEL, stores the level and returns it. Unset or not UTF-8:
// the default, silently; an unrecognised value: the default and a "[tlog]"
// warning line on standard error.
uint8_t init_level();

// The process-wide maximum level, read from the environment on first use.
uint8_t max_level();

}  // namespace tavik
