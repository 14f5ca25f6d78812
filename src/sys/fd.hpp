// Fd: one owned file descriptor, closed when the owner goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "sys/sys_error.hpp"

namespace tavik::sys {

class Fd {
public:
    Fd() noexcept = default;
    // Takes ownership of `fd` (-1: empty).
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // open(2) with O_CLOEXEC added; EINTR retried; the OS error as is.
    [[nodiscard]] static SysResult<Fd> open(const std::filesystem::path& path, int flags,
                                            mode_t mode = 0);

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor (if any) and becomes empty.
    void reset() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tavik::sys
