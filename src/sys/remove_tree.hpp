// Removing a directory tree without ever following a symbolic link.
//
// The walk holds a descriptor of each directory it empties and removes
// entries relative to it, so a link planted anywhere in the tree (or swapped
// in while the walk runs) is removed as a link and what it points to is left
// alone.
#pragma once

#include <filesystem>

#include "sys/sys_error.hpp"

namespace tavik::sys {

// Removes `path` and everything below it. `path` itself must be a directory
// and not a symbolic link (ENOTDIR / ELOOP otherwise, nothing removed). The
// first failure is returned; what was removed before it stays removed.
// Trees nested deeper than 256 levels are refused at that depth (ELOOP).
[[nodiscard]] SysResult<void> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace tavik::sys
