#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "sys/syscall.hpp"

namespace tavik::sys {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SysResult<Fd> Fd::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd = TAVIK_TRY(call([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
    return Fd(fd);
}

void Fd::reset() noexcept {
    if (fd_ >= 0) {
        // close() is not retried on EINTR: on Linux the descriptor is gone either way.
        (void)::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tavik::sys
