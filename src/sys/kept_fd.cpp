#include "sys/kept_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sys/syscall.hpp"

namespace tavik::sys {

KeptFd::KeptFd(Fd fd) noexcept : fd_(std::move(fd)) {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        // A descriptor that cannot be examined could never be told from a
        // file of the program's later: it is not kept.
        fd_.reset();
        return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    appends_ = flags >= 0 && (flags & O_APPEND) != 0;
    // Writes go on from where the owner left the description (a socket has
    // no offset).
    position_ = std::max<off_t>(::lseek(fd_.get(), 0, SEEK_CUR), 0);
    mark_ = mark_description(fd_.get());
}

KeptFd& KeptFd::operator=(KeptFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        mark_ = std::exchange(o.mark_, std::nullopt);
        dev_ = o.dev_;
        ino_ = o.ino_;
        position_ = o.position_;
        appends_ = o.appends_;
        lost_ = std::exchange(o.lost_, false);
    }
    return *this;
}

bool KeptFd::names_description() const noexcept {
    if (!fd_) return false;
    if (mark_) return still_marked(fd_.get(), *mark_);
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

int KeptFd::checked() noexcept {
    if (!fd_) return -1;
    if (names_description()) return fd_.get();
    (void)fd_.release();  // the program's now, or closed: forgotten
    lost_ = true;
    return -1;
}

SysResult<void> KeptFd::write(std::string_view bytes) {
    const int fd = checked();
    if (fd < 0) return err(SysError("the descriptor is not this process's, or names another open file", EBADF));
    while (!bytes.empty()) {
        // A file opened to append is appended to whatever the position
        // (Linux); neither moves the offset, which carries the mark.
        const auto n = TAVIK_TRY(call([&] { return ::pwrite(fd, bytes.data(), bytes.size(), appends_ ? 0 : position_); }));
        if (!appends_) position_ += static_cast<off_t>(n);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void KeptFd::reset() noexcept {
    if (fd_) (void)checked();
    fd_.reset();
    mark_.reset();
}

int KeptFd::release() noexcept {
    mark_.reset();
    return fd_.release();
}

}  // namespace tavik::sys
