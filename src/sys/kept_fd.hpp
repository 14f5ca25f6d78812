// KeptFd: a descriptor the runtime keeps from one call to the next (a log it
// appends to, a spool, a socket, and through sys::LockingFd every
// description that carries its locks), used only while its number names the
// open file description the runtime made.
//
// The program may close the number and open a file of its own under it (a
// daemon's `os.closerange(3, ...)`), the runtime's own file among them:
// another open of the same file is another description, whose offset and
// mode are the program's. So the description is marked as it is kept
// (sys::DescriptionMark: its offset set to a value of the runtime's own; a
// socket is its one description, known by its file), and before the runtime
// acts on the number - reads, writes, locks or closes it - it checks the
// mark (one fstat and one lseek, at a log's write-out, a spool's 64 KiB, an
// export; never per message or allocation). A number that names another
// description is forgotten, never used or closed; the owner opens its file
// again (by its path) or reports that it lost it. The offset carrying the
// mark, a kept file is read and written at positions, never through its
// offset: write() goes on after what it wrote (a file opened to append is
// appended to), reads name their position (pread). A description whose file
// system takes no mark offset (none of 1 TiB) is known by its file alone.
// Like a sys::Fd, it answers -1 in any process but the one that opened it.
//
// The check and the use are two system calls: a program that closes the
// runtime's numbers from another thread while a runtime call runs can slip
// its own file in between (the README says what that can do).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "sys/description_mark.hpp"
#include "sys/fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

class KeptFd {
public:
    KeptFd() noexcept = default;
    // Keeps `fd` (the calling process's) and marks its description. Empty
    // when it cannot be examined.
    explicit KeptFd(Fd fd) noexcept;
    KeptFd(KeptFd&&) noexcept = default;
    KeptFd& operator=(KeptFd&& o) noexcept;
    KeptFd(const KeptFd&) = delete;
    KeptFd& operator=(const KeptFd&) = delete;
    ~KeptFd() { reset(); }

    // The number, checked: while it names the description kept. Otherwise
    // -1, and the number is forgotten (lost() then answers true). -1 in any
    // other process.
    [[nodiscard]] int checked() noexcept;
    // Whether the number names the description kept (in the process that
    // kept it; nothing is forgotten).
    bool names_description() const noexcept;
    // The number as it is, unchecked: to list it, never to act on it.
    int number() const noexcept { return fd_.get(); }
    // Whether a number is kept, usable in this process (not checked).
    bool valid() const noexcept { return fd_.valid(); }
    // Whether checked() found the number naming another description.
    bool lost() const noexcept { return lost_; }
    // The mark put on the description (nothing: known by its file alone).
    const std::optional<DescriptionMark>& mark() const noexcept { return mark_; }
    // Writes all of `bytes` after what it wrote before (first at the offset
    // the description had as it was kept; at the file's end for a file opened
    // to append), through the description while the number names it. EBADF
    // when it does not (lost() then says so) or in another process; the OS
    // error as is otherwise.
    [[nodiscard]] SysResult<void> write(std::string_view bytes);
    // Closes the number while it names the description (forgets it otherwise,
    // and in any other process) and becomes empty.
    void reset() noexcept;
    // Gives up ownership without closing: the number (-1 in a process that
    // does not own it).
    [[nodiscard]] int release() noexcept;

private:
    Fd fd_;
    std::optional<DescriptionMark> mark_;
    dev_t dev_ = 0;  // the file, for a description that could not be marked
    ino_t ino_ = 0;
    off_t position_ = 0;  // where the next write goes (a file not opened to append)
    bool appends_ = false;
    bool lost_ = false;
};

}  // namespace tavik::sys
