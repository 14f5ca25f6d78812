#include "sys/file_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "sys/syscall.hpp"

namespace tavik::sys {

namespace {
constexpr uint64_t kMaxOff = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}  // namespace

uint64_t page_size() noexcept {
    // Kept in a word of its own rather than a function-local static: the
    // guard of one would hang a fork() child whose parent forked while
    // another thread was asking for the first time. Threads that ask at once
    // store the same answer.
    static constinit std::atomic<uint64_t> size{0};
    uint64_t s = size.load(std::memory_order_relaxed);
    if (s == 0) {
        const long p = ::sysconf(_SC_PAGESIZE);
        s = p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
        size.store(s, std::memory_order_relaxed);
    }
    return s;
}

std::optional<uint64_t> file_system_room(int fd) noexcept {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return std::nullopt;
    // A file system of no size has no limit (a tmpfs mounted with size=0):
    // its free blocks read 0 too, which says nothing of its room.
    if (st.f_blocks == 0) return std::nullopt;
    uint64_t room = 0;
    if (__builtin_mul_overflow(uint64_t{st.f_bavail}, uint64_t{st.f_frsize}, &room)) return UINT64_MAX;
    return room;
}

std::optional<uint64_t> file_system_used(int fd) noexcept {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0 || st.f_blocks == 0 || st.f_bfree > st.f_blocks) return std::nullopt;
    uint64_t used = 0;
    if (__builtin_mul_overflow(uint64_t{st.f_blocks - st.f_bfree}, uint64_t{st.f_frsize}, &used)) return UINT64_MAX;
    return used;
}

std::atomic<ReservationHook> reservation_hook{nullptr};

namespace {

// The error a test's hook asks for the step on [offset, offset + len), if any.
std::optional<SysError> hooked(int fd, uint64_t offset, uint64_t len) {
    const ReservationHook hook = reservation_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) [[likely]]
        return std::nullopt;
    if (const int code = hook(fd, offset, len); code != 0) return SysError::from_os(OsError{code});
    return std::nullopt;
}

// A file system that cannot reserve: the file is lengthened to `end` where
// it is shorter, by the one call there is for it.
SysResult<void> lengthen_unreserved(int fd, uint64_t end) {
    struct stat st {};
    TAVIK_TRY_VOID(call_void([&] { return ::fstat(fd, &st); }));
    if (static_cast<uint64_t>(st.st_size) >= end) return {};
    return call_void([&] { return ::ftruncate(fd, static_cast<off_t>(end)); });
}

SysResult<void> allocate(int fd, int mode, uint64_t offset, uint64_t len) {
    auto r = call([&] { return ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(len)); });
    if (r.ok()) return {};
    const int code = r.error().code();
    if (code != EOPNOTSUPP && code != ENOSYS) return err(std::move(r).error());
    if ((mode & FALLOC_FL_KEEP_SIZE) != 0) return {};
    return lengthen_unreserved(fd, offset + len);
}

}  // namespace

SysResult<void> reserve_file_space(int fd, uint64_t offset, uint64_t len) {
    if (len == 0) return {};
    if (offset > kMaxOff || len > kMaxOff - offset) return err(SysError::from_os(OsError{EFBIG}));
    if (auto refused = hooked(fd, offset, len)) return err(std::move(*refused));
    return allocate(fd, 0, offset, len);
}

SysResult<void> lengthen_file(int fd, uint64_t length, uint64_t reserved) {
    if (length == 0) return {};
    if (length > kMaxOff) return err(SysError::from_os(OsError{EFBIG}));
    if (auto refused = hooked(fd, 0, length)) return err(std::move(*refused));
    if (reserved >= length) return allocate(fd, 0, 0, length);
    // The pages of the reserved part first, past the file's end too, the
    // length left alone; then the length, with the last page, in the one
    // step that never shortens: a failure of either leaves the length as it
    // was.
    if (reserved > 0) TAVIK_TRY_VOID(allocate(fd, FALLOC_FL_KEEP_SIZE, 0, reserved));
    return allocate(fd, 0, length - 1, 1);
}

SysResult<void> reserve_file_pages(int fd, uint64_t offset, uint64_t len) {
    if (len == 0) return {};
    if (offset > kMaxOff || len > kMaxOff - offset) return err(SysError::from_os(OsError{EFBIG}));
    if (auto refused = hooked(fd, offset, len)) return err(std::move(*refused));
    return allocate(fd, FALLOC_FL_KEEP_SIZE, offset, len);
}

PageSpan whole_pages_inside(uint64_t offset, uint64_t len) noexcept {
    const uint64_t page = page_size();
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, len, &end)) end = UINT64_MAX;
    const uint64_t first = offset % page == 0 ? offset : offset - offset % page + page;
    if (first < offset) return {};  // rounding overflowed
    const uint64_t last = end - end % page;
    if (last <= first) return {};
    return {first, last - first};
}

bool release_file_pages(int fd, uint64_t offset, uint64_t len) noexcept {
    if (len == 0) return true;
    if (offset > kMaxOff || len > kMaxOff - offset) return false;
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(len)) == 0)
            return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace tavik::sys
