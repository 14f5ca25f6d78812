// The pages behind a shared-memory file.
//
// Files in /dev/shm are sparse: setting a length reserves nothing, and the
// first touch of a page that the file system cannot supply kills the process
// with SIGBUS. Every span the runtime maps and writes is therefore reserved
// first, where a full file system is an ordinary error; spans given back
// release their pages, so freed memory returns to the system instead of
// staying resident as zeros.
#pragma once

#include <atomic>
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

// The bytes the file system of `fd` holds (its size less its free blocks),
// as fstatvfs tells it; nothing when it does not, or when it has no size.
std::optional<uint64_t> file_system_used(int fd) noexcept;

// Allocates the pages of bytes [offset, offset + len) of `fd` (fallocate mode
// 0). A span that ends past the file lengthens it in the same step, and only
// then: the kernel sets the length to the span's end under the file's lock
// where that end is past it, never lower, and leaves it as it was when it
// cannot reserve the span (it gives back what it took). So a file shared
// with other programs only ever grows, and only with its new pages reserved:
// no program's growth undoes another's, and a refused growth leaves the
// length as it found it (ftruncate, which can shorten and reserves nothing,
// sets the length of no shared-memory file of the runtime's but where the
// file system cannot reserve). A full file system is the OS error ENOSPC.
// A file system that cannot reserve (EOPNOTSUPP) is accepted: the file is
// then lengthened to the span's end, where it is shorter, by ftruncate,
// there being nothing better there. EINTR is retried.
[[nodiscard]] SysResult<void> reserve_file_space(int fd, uint64_t offset, uint64_t len);

// The length of a shared-memory file, set through reserve_file_space: at
// least `length` bytes (a longer file stays as long), with the pages of its
// first min(reserved, length) bytes reserved. A file used sparsely (pages
// past `reserved` left out) is lengthened with its last page, the rest of
// its pages reserved by its users as they come to them.
[[nodiscard]] SysResult<void> lengthen_file(int fd, uint64_t length, uint64_t reserved = UINT64_MAX);

// Reserves the pages of bytes [offset, offset + len) of `fd` and leaves its
// length as it is (FALLOC_FL_KEEP_SIZE): what an opener of a file another
// program made and sized does, so that it never changes a length it does
// not own. Errors as reserve_file_space's.
[[nodiscard]] SysResult<void> reserve_file_pages(int fd, uint64_t offset, uint64_t len);

// Set by tests only: called before each reservation of the three calls
// above with the file and the span ([0, length) for lengthen_file); an OS
// error number it answers fails that call with that error, before it has
// changed anything (0: the call goes on). Unset, a call costs one relaxed
// load.
using ReservationHook = int (*)(int fd, uint64_t offset, uint64_t len) noexcept;
extern std::atomic<ReservationHook> reservation_hook;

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
