#include "sys/description_mark.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tavik::sys {

namespace {
// Marks made so far (a fork() child counts on from its parent's count).
std::atomic<uint32_t> g_marks{0};
}  // namespace

std::optional<DescriptionMark> mark_description(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    // Bit 62, the pid's 22 bits above bit 32, the count below: beneath the
    // largest offset, far past the end of any file a program reads or writes
    // (kMarkFloor). Counted before the offset is set (marks_made).
    const uint64_t n = g_marks.fetch_add(1, std::memory_order_acq_rel);
    const auto offset = static_cast<off_t>((uint64_t{1} << 62) | (static_cast<uint64_t>(::getpid()) & 0x3FFFFF) << 32 |
                                           (n & 0xFFFFFFFF));
    if (::lseek(fd, offset, SEEK_SET) != offset) return std::nullopt;
    return DescriptionMark{st.st_dev, st.st_ino, offset};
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
    return ::lseek(fd, 0, SEEK_CUR) == mark.offset;
}

}  // namespace tavik::sys
