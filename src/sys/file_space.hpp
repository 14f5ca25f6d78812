// The pages behind a shared-memory file.
//
// Files in /dev/shm are sparse: setting a length reserves nothing, and the
// first touch of a page that the file system cannot supply kills the process
// with SIGBUS. Every span the runtime maps and writes is therefore reserved
// first, where a full file system is an ordinary error; spans given back
// release their pages, so freed memory returns to the system instead of
// staying resident as zeros.
#pragma once

#include <cstdint>
#include <optional>

#include "sys/sys_error.hpp"

namespace tavik::sys {

// The size of a memory page (4096 when the system does not say).
uint64_t page_size() noexcept;

// The room the file system of `fd` has left (its blocks free to an
// unprivileged writer), as fstatvfs tells it; nothing when it does not, or
// when the file system has no size (no limit).
// A reservation that needs more than that fails, but only after it has taken
// every page there was for a moment (fallocate gives them back as it fails):
// callers that add pages compare first.
std::optional<uint64_t> file_system_room(int fd) noexcept;

// Allocates the pages of bytes [offset, offset + len) of `fd` (fallocate mode
// 0; the file grows when the span ends past it). A full file system is the OS
// error ENOSPC. A file system that cannot reserve (EOPNOTSUPP) is accepted:
// there is nothing better to do there. EINTR is retried.
[[nodiscard]] SysResult<void> reserve_file_space(int fd, uint64_t offset, uint64_t len);

// Gives back the pages lying wholly inside [offset, offset + len) of `fd`
// (punching a hole; the file keeps its length and reads zeros there). Returns
// false when the file system cannot punch holes; the caller then clears the
// bytes itself. Pages shared with bytes outside the span are kept.
bool release_file_pages(int fd, uint64_t offset, uint64_t len) noexcept;

// The span of whole pages inside [offset, offset + len): {start, length},
// length 0 when the span holds no whole page.
struct PageSpan {
    uint64_t start = 0;
    uint64_t length = 0;
};
PageSpan whole_pages_inside(uint64_t offset, uint64_t len) noexcept;

}  // namespace tavik::sys
