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
// link the file it points to is replaced, or made where the link points when
// it is not there yet, and the link stays; a link that leads where no file
// can be made (a loop, a folder that is not there) is refused and left as it
// is (an error without an OS code, whose text names the path, where the link
// points and why no file is there). The temporary file is removed again on
// every failure. Other errors are the OS error as is.
[[nodiscard]] SysResult<void> replace_file_atomically(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode = 0666);

}  // namespace tavik::sys
