// The file export of telemetry: a snapshot's JSON written beside the file and
// then renamed over it, so that a reader of the file always finds one whole
// snapshot - the last, or the one before it - never an empty or cut file.
//
// The new content goes to a file without a name in the file's directory
// (O_TMPFILE), which is given a temporary name of the form
// sys::unforeseen_temp_name makes - one no other program can foresee, made
// new, so never a file or link another put there - and renamed over the
// file. Where the file system makes no file without a name, or it cannot be
// named, the file is made under that temporary name (create-new, never
// through a link). The temporary file goes on every failure; one that a
// program killed in between left behind is removed by the first export of
// each later manager to that file (sys::remove_ended_makers_temp_files, which
// the manager calls).
//
// What is at the path must be a regular file, or nothing: a symbolic link
// there is refused (neither followed nor replaced), and so is any other kind
// of file. A file replaced keeps its permission bits; a new one gets 0666
// before the umask.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace tavik {

// Replaces the file at `path` with `json`, creating the missing directories
// of its parent (0777 before the umask). Errors: "{path}: creating parent
// directory {parent}: {}", "{path}: creating file: {}", "{path}: writing
// file: {}".
Result<void, std::string> write_snapshot_file(const std::string& path, std::string_view json);

}  // namespace tavik
