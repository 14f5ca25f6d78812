// KeptFd: a descriptor the runtime keeps from one call to the next and reads
// or writes through its file offset (a log it appends to, a spool, a
// socket), whose description therefore carries no mark (sys::DescriptionMark
// marks descriptions by their offset).
//
// The program may close the number and open a file of its own under it (a
// daemon's `os.closerange(3, ...)`): before the runtime acts on the number -
// reads, writes or closes it - it compares the file the number names with
// the one it was opened on (device and inode, one fstat), and a number that
// names another file is forgotten, never used or closed. The owner then
// opens its file again (by its path) or reports that it lost it. Like a
// sys::Fd, it answers -1 in any process but the one that opened it.
#pragma once

#include <sys/types.h>

#include "sys/fd.hpp"

namespace tavik::sys {

class KeptFd {
public:
    KeptFd() noexcept = default;
    // Keeps `fd` (the calling process's), noting the file it names.
    explicit KeptFd(Fd fd) noexcept;
    KeptFd(KeptFd&&) noexcept = default;
    KeptFd& operator=(KeptFd&& o) noexcept;
    KeptFd(const KeptFd&) = delete;
    KeptFd& operator=(const KeptFd&) = delete;
    ~KeptFd() { reset(); }

    // The number, checked: while it still names the file it was opened on.
    // Otherwise -1, and the number is forgotten (lost() then answers true).
    // -1 in any other process.
    [[nodiscard]] int checked() noexcept;
    // Whether a number is kept, usable in this process (not checked).
    bool valid() const noexcept { return fd_.valid(); }
    // Whether checked() found the number naming another file.
    bool lost() const noexcept { return lost_; }
    // Closes the number while it names the file (forgets it otherwise, and in
    // any other process) and becomes empty.
    void reset() noexcept;

private:
    Fd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool lost_ = false;
};

}  // namespace tavik::sys
