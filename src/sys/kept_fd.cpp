#include "sys/kept_fd.hpp"

#include <sys/stat.h>

#include <utility>

namespace tavik::sys {

KeptFd::KeptFd(Fd fd) noexcept : fd_(std::move(fd)) {
    struct stat st {};
    if (fd_ && ::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    } else {
        // A descriptor that cannot be examined could never be told from a
        // file of the program's later: it is not kept.
        fd_.reset();
    }
}

KeptFd& KeptFd::operator=(KeptFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        dev_ = o.dev_;
        ino_ = o.ino_;
        lost_ = std::exchange(o.lost_, false);
    }
    return *this;
}

int KeptFd::checked() noexcept {
    if (!fd_) return -1;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return fd_.get();
    (void)fd_.release();  // the program's now, or closed: forgotten
    lost_ = true;
    return -1;
}

void KeptFd::reset() noexcept {
    if (fd_) (void)checked();
    fd_.reset();
}

}  // namespace tavik::sys
