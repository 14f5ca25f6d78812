// Whole-file replacement that a crash cannot leave half written.
//
// The new content goes to a temporary file in the target's own directory,
// is flushed to disk, and is then renamed over the target, so a reader sees
// either the old file or the new one, never a prefix of the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "sys/sys_error.hpp"

namespace tavik::sys {

// Replaces the file at `path` with `bytes`. A new file gets `mode` (before the
// umask); an existing one keeps its permission bits. When `path` is a symbolic
// link the file it points to is replaced and the link stays; a link that
// leads to no file is refused and left as it is (an error without an OS
// code, whose text names the path, where the link points and why that is
// no file). The
// temporary file is removed again on every failure. Other errors are the OS
// error as is.
[[nodiscard]] SysResult<void> replace_file_atomically(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode = 0666);

}  // namespace tavik::sys
