// Fd: one owned file descriptor, closed when the owner goes away.
//
// A descriptor's number is the process's that opened it (named by its
// process_token, never by its pid, which a child in a pid namespace of its
// own may share with its parent). A child made by fork() inherits the number but may close it and open a file of its own that
// gets the same number (a daemon's `os.closerange(3, ...)`, then its own
// files): an Fd made in another process is therefore empty in a child. It
// answers -1 there, and going away it forgets the number without closing it
// (the child's copy of the descriptor stays open until the child closes it,
// execs - every descriptor of the runtime is close-on-exec - or ends). A
// descriptor made before a fork() for the child takes the child as its owner
// in the child's fork step (adopt).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "sys/sys_error.hpp"

namespace tavik::sys {

class Fd {
public:
    Fd() noexcept = default;
    // Takes ownership of `fd` (-1: empty) for the calling process.
    explicit Fd(int fd) noexcept;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owner_(o.owner_) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // open(2) with O_CLOEXEC added; EINTR retried; the OS error as is.
    [[nodiscard]] static SysResult<Fd> open(const std::filesystem::path& path, int flags,
                                            mode_t mode = 0);

    // The number, in the process that owns it; -1 in any other.
    int get() const noexcept { return mine() ? fd_ : -1; }
    bool valid() const noexcept { return mine(); }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing; the number (-1 in a process that
    // does not own it).
    [[nodiscard]] int release() noexcept;
    // Closes the descriptor (if any; in a process that does not own it the
    // number is forgotten, not closed) and becomes empty.
    void reset() noexcept;
    // In a fork() child's fork step: the descriptor, made before the fork
    // for the child, is the child's from now on.
    void adopt() noexcept;

private:
    bool mine() const noexcept;

    int fd_ = -1;
    uint64_t owner_ = 0;  // the process whose number it is (sys::process_token)
};

}  // namespace tavik::sys
