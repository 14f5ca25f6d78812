// Writing the small files through which tools outside the process discover a
// scheduler (presence files, the JSON registry): the new content goes to a
// temporary file created beside the target - create-new, mode 0600, never
// through a symbolic link - which is then renamed onto the target. A reader
// sees the old file or the new one, never part of one; a link planted at the
// target is replaced, not followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/sys_error.hpp"

namespace tavik {

// Which file a path named when it was looked at.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file this process wrote, as it was when it wrote it.
struct WrittenFile {
    std::filesystem::path path;
    FileIdentity identity;
    std::string content;
};

// Replaces `path` with `bytes`; the identity of the file now at `path`. The
// temporary file is removed again on every failure.
[[nodiscard]] sys::SysResult<FileIdentity> replace_discovery_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Removes the file only while it still is the one written (same file, same
// content; not a file some other process put there since, even one that
// got the same inode). True when it was removed.
bool remove_if_still_written(const WrittenFile& written);

}  // namespace tavik
