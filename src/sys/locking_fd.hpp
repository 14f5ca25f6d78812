// LockingFd: an owned descriptor whose open file description carries locks
// of its process (an endpoint's exclusive lock, a pool's holder locks), and
// the opening of another description of a file a descriptor names.
//
// A lock on an open file description lasts as long as the description, and
// fork() gives the child a copy of every number: a child that kept its copy
// would keep its parent's locks after the parent ended, for as long as the
// child lives. So every LockingFd is known process-wide, and the fork step of
// every child, while the numbers are still its parent's (its program runs
// only once fork() has returned), closes its copy of each: the locks end with
// the process that took them, in every generation. The object itself is
// empty in the child (a sys::Fd of another process) and forgets the number
// as it goes, which by then may name a file of the child's program.
//
// A description made before a fork() for the child (a sys::Fd the child
// adopts in its fork step) becomes a LockingFd in the child. Its number is
// one the child inherited, which the child's program may close and reuse for
// a file of its own: a LockingFd is a sys::KeptFd (its description marked,
// the files it holds never read or written through their offset), and a
// number is locked through and closed - by its owner, or by the fork step of
// a child - only while it still names that description; otherwise it is
// forgotten.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "sys/description_mark.hpp"
#include "sys/fd.hpp"
#include "sys/kept_fd.hpp"

namespace tavik::sys {

class LockingFd {
public:
    LockingFd() noexcept = default;
    // Takes over `fd` (the calling process's), marks its description
    // (sys::KeptFd) and lists its number.
    explicit LockingFd(Fd fd) noexcept;
    LockingFd(LockingFd&& o) noexcept;
    LockingFd& operator=(LockingFd&& o) noexcept;
    LockingFd(const LockingFd&) = delete;
    LockingFd& operator=(const LockingFd&) = delete;
    ~LockingFd() { reset(); }

    // The number in the process that owns it; -1 in any other.
    int get() const noexcept { return fd_.number(); }
    explicit operator bool() const noexcept { return fd_.valid(); }
    // The mark put on the description (nothing when none could be put).
    const std::optional<DescriptionMark>& mark() const noexcept { return fd_.mark(); }
    // Whether the number, in the process that owns it, still names the
    // description.
    bool names_description() const noexcept { return fd_.names_description(); }
    // Closes the descriptor in the process that owns it while the number
    // still names the description (its locks go with it), forgets it
    // otherwise and in any other process, and becomes empty.
    void reset() noexcept;
    // Gives up ownership without closing: the number (-1 in a process that
    // does not own it), no longer closed in fork() children.
    [[nodiscard]] int release() noexcept;

private:
    // Takes the number off the list, closing it first with `close`.
    void unlist(bool close) noexcept;

    KeptFd fd_;
    uint64_t id_ = 0;  // its entry in the process's list (0: none)
};

// A new open file description of the file `fd` names, opened with `flags`
// (O_CLOEXEC added): through /proc/self/fd, or where that cannot be had (no
// /proc) through `path` (empty: none), while `path` still names that file
// without following a final link. -1, with errno set, when neither gives
// one. Only system calls: fit for the steps of a fork.
int reopen_description(int fd, const std::filesystem::path& path, int flags) noexcept;

// The file at `path` (empty: none) opened with `flags` (O_CLOEXEC added),
// without following a final link and without waiting on a FIFO, while it is
// the file `dev` and `ino` name. -1, with errno set, otherwise. Only system
// calls.
int open_if_same(const std::filesystem::path& path, dev_t dev, ino_t ino, int flags) noexcept;

}  // namespace tavik::sys
