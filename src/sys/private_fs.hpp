// Private files and directories anywhere (outside the create_shm_dir_all
// walk): the scheduler registry and fan-out lock directories, presence files.
#pragma once

#include <filesystem>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

// Creates `path` and its missing parents with mode 0700 and narrows `path`
// (following links) to 0700 when it is a directory owned by the effective uid
// with any of 0077 set. When `path` lies below the namespace directory, that
// directory and every one below it down to `path` are checked with
// verify_shm_dir_ownership first (a refusal creates nothing below it, code
// EACCES; see ensure_private_dir_chain). Creation errors are the OS error as
// is; narrowing failures are ignored.
[[nodiscard]] SysResult<void> create_dir_secure(const std::filesystem::path& path);

// The same with an explicit namespace directory `base`.
[[nodiscard]] SysResult<void> create_dir_secure_in(const std::filesystem::path& base,
                                                   const std::filesystem::path& path);

// Opens `path` for writing: created with mode 0600 when missing, truncated
// when present. A symbolic link at `path` is not followed (ELOOP), and a
// FIFO, socket, device or directory there is refused (open_regular_file).
// Other failures are the OS error as is.
[[nodiscard]] SysResult<Fd> open_private(const std::filesystem::path& path);

// Writes all of `bytes` to `fd` (EINTR and short writes handled).
[[nodiscard]] SysResult<void> write_all(int fd, std::string_view bytes);

}  // namespace tavik::sys
