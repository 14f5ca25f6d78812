// SharedHold: one holder's claim on a shared-memory file that several
// processes use and whose last holder removes it (topic regions, tensor
// pools): a descriptor of the file carrying a shared flock.
//
// A flock belongs to an open file description, and fork() shares every
// description with the child: a child would hold its parent's lock, so the
// parent's test for being the last holder would pass while the child still
// uses the file, and the child could never tell whether it is the last.
// Every live SharedHold is therefore known process-wide, and fork() gives the
// child holds of its own: just before the fork a fresh description of each
// held file is opened (through /proc/self/fd, or by the file's path where
// there is no /proc) and locked shared; in the child it takes the place of
// the inherited descriptor (same number, so every user of the number goes on
// unchanged), in the parent it is closed. The child's lock exists before
// fork() returns anywhere, so a parent that exits at once cannot remove the
// file under the child. A parent that can open none (it forked at its
// open-files limit) leaves it to the child's fork step, which opens the file
// by its path itself, closing its copy of the parent's description first
// where that is the only way to a free number, and puts it at the number.
// However it goes, no number of the child keeps its parent's description:
// what the parent holds on it ends with the parent. Holds of processes that
// die go with their descriptors: the kernel drops the locks, so a process
// killed with SIGKILL holds nothing, and the stale sweep and `tavik clean
// --shm` see the file as unheld once every live holder is gone. (A mapping of
// the file keeps the description it was made from: the users that map a held
// file map it through descriptions of their own, ShmRegion, or move their
// mappings onto the child's, TensorPool.)
//
// Any number a hold uses - the opener's, or the child's description, which
// sits at a number the child inherited - is one the program may close and
// reuse for a file of its own (a daemon's `os.closerange(3, ...)`, in the
// process that opened the file too): the hold uses the number only while it
// still names its description (sys::DescriptionMark), and otherwise forgets
// it, never closing or locking what is there now. The description itself,
// and its lock, stays while the hold lives (sys::DescriptionAnchor): a
// program that closed its descriptors still shows its holds, so nobody takes
// its files for abandoned (a later opener would start them afresh, a clean
// would remove them). A child that could have no description of its own in
// its fork step has the number closed there, and its hold never claims to be
// the last until it has one; the child of a process whose number was closed
// gets a description opened by the file's path, at a number of its own. A
// process that uses a hold whose number it forgot or lost (get, last) holds
// the file again, by its path, while that path still names the file held
// (marked and anchored in turn), and lets go of the description anchored
// before. A description whose number was lost lives on while a mapping made
// from it does, with its lock: the hold cannot claim to be the last until
// that mapping is moved or gone.
//
// A hold kept from fork() children (keep_from_fork_children: a file only the
// opener uses, such as a run's control topic, whose run stays with the
// parent) gives the child nothing: its fork step closes the inherited
// number, so the child neither holds the file nor keeps the parent's
// description, and its lock, alive once the parent has let go.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "sys/fd.hpp"

namespace tavik::sys {

class SharedHold {
public:
    SharedHold() noexcept = default;
    // Takes over `fd`, a descriptor of the file at `path` on which the caller
    // holds a shared flock: from now on it is this holder's, here and in
    // every fork() child. Without a path the file is never held again.
    explicit SharedHold(Fd fd, const std::filesystem::path& path = {});
    SharedHold(SharedHold&& o) noexcept;
    SharedHold& operator=(SharedHold&& o) noexcept;
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { reset(); }

    // The descriptor; -1 when this process may not use the number and cannot
    // hold the file again (see above).
    int get() const noexcept;
    // A new open file description of the file held, read-write and without
    // a lock, for locks of the caller's own: through /proc/self/fd, or by
    // the file's path while that names the file held (a process without
    // /proc). Empty, with errno saying why, when neither gives one or when
    // get() has no number.
    Fd another_description() const noexcept;
    // Whether it holds a number, usable here or not.
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Asked when letting go: true when no other holder of the file exists, in
    // this process or any other (a hold whose number was lost holds the file
    // again first, see above). The lock is then made exclusive (kept until
    // the hold closes), so a process that opens the file meanwhile waits for
    // its shared lock until the caller has removed the file. False when
    // another holder exists (the kernel then drops this hold's lock, since a
    // refused conversion gives up the shared lock) or when this process may
    // not use the number (see above).
    bool last() const noexcept;

    // Closes the descriptor (giving up its lock) and becomes empty; a number
    // this process may not use is forgotten, not closed.
    void reset() noexcept;

    // From now on fork() children get no hold of the file (see above).
    void keep_from_fork_children() noexcept;

private:
    int fd_ = -1;         // the number in the process that opened it
    uint64_t id_ = 0;     // its entry in the process's list of holds (the number in any process)
    uint64_t opener_ = 0; // the process that opened it (process_token)
};

}  // namespace tavik::sys
