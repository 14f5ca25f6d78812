// The core logger: a message of a LogType becomes a line on standard error
// (Info, Warning, Error, Debug only; coloured when standard error is a
// terminal and NO_COLOR is not set) and an entry on the shared log
// rings (every type). Info/Warning/Error/Debug are gated by the process-wide
// level; Publish and Subscribe never are. Logging never fails its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_entry.hpp"

namespace tavik {

// The level a type needs to be logged, nothing for Publish and Subscribe.
std::optional<uint8_t> needed_level(LogType type);

// The console label of a type ("[INFO]", "[WARN]", "[ERROR]", "[DEBUG]"), in
// its colour when `colour`; empty for Publish and Subscribe.
std::string_view console_label(LogType type, bool colour = true);

// "<label> \x1b[33m[<node>]\x1b[0m <message><ending>" in colour, else
// "<label> [<node>] <message><ending>".
std::string console_line(LogType type, std::string_view node, std::string_view message, std::string_view ending,
                         bool colour = true);

// Logs a message for the calling thread's node context ("unknown", tick 0
// outside an active context).
void log_with_context(LogType type, std::string message);

// Logs a message for an explicitly named node; the tick number comes from the
// thread's context whenever one exists, active or not.
void log_as_node(LogType type, std::string_view node_name, std::string_view message);

}  // namespace tavik
