// A mark that tells whether a descriptor number still names the open file
// description the runtime put there.
//
// A fork() child gets descriptions of its own in its fork step (the shared
// holds of topic and pool files, the description a pool shows the child's
// references on), at numbers its parent used. The child's program may close
// every number it inherited and open files of its own that get the same
// numbers. Before it uses such a number the runtime checks the mark: the
// file (device and inode) and the description's file offset, which the fork
// step set to a value of its own. Shared-memory files are only mapped, locked
// and sized, never read or written through their offset, so the offset is
// free to carry the mark; a file the program opened starts at offset 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tavik::sys {

struct DescriptionMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;
};

// Every mark's offset is at least this: no file a program reads or writes
// lies there, so a lock addressed from a mark (l_whence SEEK_CUR, a start of
// the byte wanted minus the mark) lands on the byte only through the
// description that carries the mark; through a file of the program the start
// is negative and the kernel refuses it (EINVAL).
inline constexpr off_t kMarkFloor = off_t{1} << 62;

// Marks the description `fd` names with an offset of its own: far beyond any
// shared-memory file's end, and distinct from every other mark of this
// process and of any other. Nothing when it cannot be examined or its offset
// set. Only system calls: fit for a fork's child step.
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
