// A mark that tells whether a descriptor number still names the open file
// description the runtime put there: the one identity rule of every
// descriptor the runtime keeps (sys::KeptFd and sys::LockingFd, which builds
// on it; the holds of topic and pool files, sys::SharedHold; the pool's
// holder locks).
//
// The program may close any number the runtime uses (a daemon's
// `os.closerange(3, ...)`, a fork() child closing what it inherited) and open
// files of its own that get the same numbers, the runtime's own files among
// them: another open of the same file is another description, with an
// offset, a mode and locks of its own. So a description is known by a mark
// only it carries: its file offset, set to a value of the runtime's own, and
// its file (device and inode). The runtime never reads or writes a marked
// description through its offset (shared-memory files are only mapped,
// locked and sized; a kept log or spool is read and written at positions its
// owner keeps), so the offset is free to carry the mark; a file the program
// opens starts at offset 0. A socket has no offset and can be opened only
// once (no path, no /proc entry opens it again): its file is its one
// description, and it is known by its file. Asking costs one fstat and one
// lseek.
//
// A fork() child gets descriptions of its own in its fork step (the shared
// holds of topic and pool files, the description a pool shows the child's
// references on), at numbers its parent used, marked there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tavik::sys {

struct DescriptionMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;  // kSocketMark: a socket, known by its file
};

// The offset of a socket's mark: it has none.
inline constexpr off_t kSocketMark = -1;

// Every mark of a file that takes any offset (a shared-memory file) is at
// least this: no file a program reads or writes lies there, so a lock
// addressed from a mark (l_whence SEEK_CUR, a start of the byte wanted minus
// the mark) lands on the byte only through the description that carries the
// mark; through a file of the program the start is negative and the kernel
// refuses it (EINVAL). A file whose file system refuses such offsets (a disk
// file system's largest file is some TiB) is marked below it, and is never
// locked from its mark.
inline constexpr off_t kMarkFloor = off_t{1} << 62;

// Two marks at or above kMarkFloor that one process made lie at least this
// far apart, the later one below (until 2^30 marks later, when the count
// starts over): through a description marked after the one a lock is
// addressed from, the start of a lock on a byte below kMarkSpacing is
// negative too, and the kernel refuses it. A number the program closed
// names a later description once the runtime opens one there, never an
// earlier one: only dup2 moves a description to a number, and the runtime
// moves only one it made just before, marked after the move.
inline constexpr off_t kMarkSpacing = off_t{1} << 32;

// Marks the description `fd` names with an offset of its own, distinct from
// every other mark of this process (the latest 2^30 of them at or above
// kMarkFloor, 2^17 below it) and of any other process. A socket is marked by
// its file. Nothing when it cannot be examined or no mark offset can be set.
// Only system calls: fit for a fork's child step.
std::optional<DescriptionMark> mark_description(int fd) noexcept;

// How many marks this process has made so far (a fork() child counts on from
// its parent's count). A number that names a marked description comes to
// name another marked one only once a mark was made since (unless the
// program itself moves the runtime's numbers about).
uint32_t marks_made() noexcept;

// The mark the description `fd` names carries now (its file and offset), to
// tell later whether `fd` still names it; nothing when it cannot be examined.
std::optional<DescriptionMark> current_mark(int fd) noexcept;

// Whether `fd` still names the description `mark` was put on.
bool still_marked(int fd, const DescriptionMark& mark) noexcept;

}  // namespace tavik::sys
