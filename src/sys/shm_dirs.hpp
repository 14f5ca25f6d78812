// Private directories and files below the namespace directory.
//
// The namespace directory and every directory below it that the runtime
// creates or enters are checked for a planted entry (a symbolic link, a
// non-directory, or a directory owned by another user): it is refused.
// Everything owned by the user is narrowed: directories to 0700, files to
// 0600 (never widened: 0500 stays 0500). Narrowing never fails.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "sys/fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

// Accepts a path that does not exist; refuses one that is a symbolic link or
// a directory whose owner is not the effective uid (the message says which,
// code EACCES), or anything else that is not a directory ("SHM path {}
// exists but is not a directory; refusing to use it. It is a regular file:
// remove it (rm {}), or set TAVIK_NAMESPACE to another namespace.", code
// ENOTDIR);
// another failure to examine it is that OS error. Never follows a final
// symbolic link.
[[nodiscard]] SysResult<void> verify_shm_dir_ownership(const std::filesystem::path& path);

// A directory owned by the effective uid with any of 0077 set: mode &= 0700.
void harden_existing_dir(const std::filesystem::path& path) noexcept;
// The open file `fd`, when it is a regular file owned by the effective uid
// with any of 0177 set: mode &= 0600. Judged and changed on the descriptor, so
// nothing put at its path meanwhile is touched.
void harden_shm_file(int fd) noexcept;

// Opens a file below the namespace directory with `flags` and `mode` as
// open_regular_file does (no link followed, no wait on a FIFO, judged on the
// descriptor): a symbolic link at `path` is refused ("SHM file {} is a
// symbolic link; refusing to follow it. ...", code ELOOP), and so is a pipe,
// socket, device or directory ("SHM file {} is a FIFO, not a regular file;
// refusing to use it", code EINVAL). Other failures are the OS error as is.
[[nodiscard]] SysResult<Fd> open_shm_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Creates `path` and its missing parents (0700) after checking the namespace
// directory shm_base_dir() (a refusal creates nothing and is returned with
// code EACCES, or ENOTDIR for a file in place of a directory), then narrows
// the namespace directory and each directory from it down to `path` (or
// `path` alone when it is not below it). Below the namespace directory each
// directory is checked like the namespace directory before anything is
// created in it.
[[nodiscard]] SysResult<void> create_shm_dir_all(const std::filesystem::path& path);

// The same with an explicit namespace directory `base` (tests use a private tree).
[[nodiscard]] SysResult<void> create_shm_dir_all_in(const std::filesystem::path& base,
                                                    const std::filesystem::path& path);

// Walks from `base` down to `path` (which lies below it): each directory is
// created (0700) when missing, refused when it is a symbolic link or owned by
// another user (code EACCES) or not a directory (ENOTDIR), and narrowed.
[[nodiscard]] SysResult<void> ensure_private_dir_chain(const std::filesystem::path& base,
                                                       const std::filesystem::path& path);

// After the last file of a directory below the namespace directory went:
// removes `dir` and then each parent up to and including the namespace
// directory, for as long as they are empty. Never fails; a directory that is
// not empty (or cannot be removed) ends the walk. Creators recreate what they
// need, so a directory removed under them only sends them round once more.
void remove_empty_dirs(const std::filesystem::path& dir) noexcept;

// True when `path` is `base` or lies below it (componentwise, after lexical
// normalisation; a trailing "/" does not matter).
bool is_below(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace tavik::sys

namespace tavik::sys {

// mkdir -p with `mode` for every directory it creates; an existing directory
// (followed) is fine, an existing non-directory is EEXIST. The OS error as is.
[[nodiscard]] SysResult<void> mkdir_all(const std::filesystem::path& path, mode_t mode);

}  // namespace tavik::sys
