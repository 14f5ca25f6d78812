// DirHandle: an open directory listing, closed when the owner goes away.
//
// Each entry carries the type the listing recorded for it (d_type); Unknown
// when the file system records none, in which case callers examine the entry
// themselves (lstat) when the type matters.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "sys/sys_error.hpp"

namespace tavik::sys {

enum class EntryType { Unknown, Directory, Regular, Symlink, Other };

struct DirEntry {
    std::string name;  // never "." or ".."
    EntryType type = EntryType::Unknown;
};

class DirHandle {
public:
    DirHandle(DirHandle&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    DirHandle& operator=(DirHandle&& o) noexcept;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle();

    // opendir(3); the OS error as is.
    [[nodiscard]] static SysResult<DirHandle> open(const std::filesystem::path& path);
    // The same, refusing a symbolic link at `path` (ELOOP) or anything that is
    // not a directory (ENOTDIR): a sweep below the namespace directory never
    // follows a planted link out of it.
    [[nodiscard]] static SysResult<DirHandle> open_nofollow(const std::filesystem::path& path);

    // The next entry, skipping "." and ".."; none at the end of the listing or
    // when reading fails.
    std::optional<DirEntry> next();
    // The descriptor of the directory listed, for calls relative to it
    // (fstatat, unlinkat); -1 when none is open.
    int fd() const noexcept { return dir_ ? ::dirfd(dir_) : -1; }

private:
    explicit DirHandle(DIR* d) noexcept : dir_(d) {}
    DIR* dir_ = nullptr;
};

// The type of the entry at `path` itself (lstat, no link followed); none when
// it cannot be examined.
std::optional<EntryType> entry_type_nofollow(const std::filesystem::path& path);

}  // namespace tavik::sys
