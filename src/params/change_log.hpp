// The parameter change log: one human-readable line per stored change,
// appended to "param_changes.log" in the directory "logs" beside the
// parameter file's directory (".tavik/logs/param_changes.log" for
// ".tavik/config/params.yaml"). Best effort: a failure drops the line and
// never fails the change.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "params/json_value.hpp"

namespace tavik {

// The log file for the parameter file `params_file`: "logs/param_changes.log"
// under the parent of the file's directory, or under the file's directory
// when that has no parent. None when the file has no parent at all.
std::optional<std::filesystem::path> change_log_path(const std::filesystem::path& params_file);

// One line: "[<local time %Y-%m-%d %H:%M:%S>] <key>: <old> -> <new>\n", the
// values as compact JSON, "(none)" for a name that had no value. Control
// characters and backslashes in the key are written as escapes, so a key can
// never start a line of its own.
std::string format_change_line(std::time_t when, std::string_view key, const JsonValue* old_value,
                               const JsonValue& new_value);

// The key as written in a line: "\n", "\r", "\t", "\\" and "\u00XX" for the
// other C0 and C1 control characters and DEL; everything else unchanged.
std::string escape_log_key(std::string_view key);

// Appends the line of one change to the log of `params_file`, creating the
// log directory when missing and the log with mode 0644. A log that is a
// symbolic link or not a regular file is not written; the first such log of
// the process is named in one line on standard error.
void append_change_line(const std::filesystem::path& params_file, std::string_view key,
                        const JsonValue* old_value, const JsonValue& new_value);

}  // namespace tavik
