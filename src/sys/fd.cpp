/*
 * Owns one descriptor tagged with the process_token of the process that made it; get, reset and
 * release touch the number only while mine() matches the caller's token, and adopt retags it after
 * fork.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "sys/current_pid.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {

Fd::Fd(int fd) noexcept : fd_(fd), owner_(fd >= 0 ? process_token() : 0) {}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        owner_ = o.owner_;
    }
    return *this;
}

SysResult<Fd> Fd::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd = TAVIK_TRY(call([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
    return Fd(fd);
}

bool Fd::mine() const noexcept { return fd_ >= 0 && owner_ == process_token(); }

int Fd::release() noexcept {
    // Goes through get(), so a process that does not own it gets -1, yet the number is forgotten
    // either way.
    const int fd = get();
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (mine()) (void)::close(fd_);
    fd_ = -1;
}

void Fd::adopt() noexcept {
    if (fd_ >= 0) owner_ = process_token();
}

}  // namespace tavik::sys
