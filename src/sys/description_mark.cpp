#include "sys/description_mark.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavik::sys {

namespace {
// Marks made so far (a fork() child counts on from its parent's count).
std::atomic<uint32_t> g_marks{0};

constexpr uint64_t kPidBits = 22;  // the largest pid_max
constexpr uint64_t kPidMask = (uint64_t{1} << kPidBits) - 1;

// The mark of the `n`th description this process marks. At or above
// kMarkFloor: the count's 30 bits from bit 32 on, descending (a later mark
// lies lower, kMarkSpacing apart), the pid below. Below it, for a file system
// that refuses such offsets: under 1 TiB (every disk file system takes that),
// the count's 17 bits above the pid.
off_t high_mark(uint32_t n, uint64_t pid) noexcept {
    const uint64_t descending = (uint64_t{1} << 30) - 1 - (n & ((uint64_t{1} << 30) - 1));
    return static_cast<off_t>(static_cast<uint64_t>(kMarkFloor) | descending << 32 | pid);
}
off_t low_mark(uint32_t n, uint64_t pid) noexcept {
    return static_cast<off_t>(uint64_t{1} << 39 | (n & ((uint64_t{1} << 17) - 1)) << kPidBits | pid);
}
}  // namespace

std::optional<DescriptionMark> mark_description(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    if (S_ISSOCK(st.st_mode)) return DescriptionMark{st.st_dev, st.st_ino, kSocketMark};
    // Counted before the offset is set (marks_made).
    const uint32_t n = g_marks.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t pid = static_cast<uint64_t>(::getpid()) & kPidMask;
    for (const off_t offset : {high_mark(n, pid), low_mark(n, pid)}) {
        if (::lseek(fd, offset, SEEK_SET) == offset) return DescriptionMark{st.st_dev, st.st_ino, offset};
        if (errno != EINVAL) break;  // no offset at all (a pipe), or no description
    }
    return std::nullopt;
}

uint32_t marks_made() noexcept { return g_marks.load(std::memory_order_acquire); }

std::optional<DescriptionMark> current_mark(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return std::nullopt;
    return DescriptionMark{st.st_dev, st.st_ino, offset};
}

bool still_marked(int fd, const DescriptionMark& mark) noexcept {
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != mark.dev || st.st_ino != mark.ino) return false;
    if (mark.offset == kSocketMark) return S_ISSOCK(st.st_mode);
    return ::lseek(fd, 0, SEEK_CUR) == mark.offset;
}

}  // namespace tavik::sys
