// Private directories and files below the namespace directory.
//
// Only the namespace directory itself is checked for a planted entry (a
// symbolic link, a non-directory, or a directory owned by another user): it is
// refused. Everything owned by the user is narrowed: directories to 0700,
// files to 0600 (never widened: 0500 stays 0500). Narrowing never fails.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "sys/sys_error.hpp"

namespace tavik::sys {

// Accepts a path that does not exist; refuses one that is a symbolic link,
// not a directory, or a directory whose owner is not the effective uid (the
// message says which, code EACCES); another failure to examine it is that OS
// error. Never follows a final symbolic link.
[[nodiscard]] SysResult<void> verify_shm_dir_ownership(const std::filesystem::path& path);

// A directory owned by the effective uid with any of 0077 set: mode &= 0700.
void harden_existing_dir(const std::filesystem::path& path) noexcept;
// A regular file owned by the effective uid with any of 0177 set: mode &= 0600.
void harden_shm_file(const std::filesystem::path& path) noexcept;

// Creates `path` and its missing parents (0700) after checking the namespace
// directory shm_base_dir() (a refusal creates nothing and is returned with
// code EACCES), then narrows the namespace directory and each directory from
// it down to `path` (or `path` alone when it is not below it).
[[nodiscard]] SysResult<void> create_shm_dir_all(const std::filesystem::path& path);

// The same with an explicit namespace directory `base` (tests use a private tree).
[[nodiscard]] SysResult<void> create_shm_dir_all_in(const std::filesystem::path& base,
                                                    const std::filesystem::path& path);

// True when `path` is `base` or lies below it (componentwise, after lexical
// normalisation; a trailing "/" does not matter).
bool is_below(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace tavik::sys

namespace tavik::sys {

// mkdir -p with `mode` for every directory it creates; an existing directory
// (followed) is fine, an existing non-directory is EEXIST. The OS error as is.
[[nodiscard]] SysResult<void> mkdir_all(const std::filesystem::path& path, mode_t mode);

}  // namespace tavik::sys
