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
// held file is opened and locked shared; in the child it takes the place of
// the inherited descriptor (same number, so every user of the number goes on
// unchanged), in the parent it is closed. The child's lock exists before
// fork() returns anywhere, so a parent that exits at once cannot remove the
// file under the child. Holds of processes that die go with their
// descriptors: the kernel drops the locks, so a process killed with SIGKILL
// holds nothing, and the stale sweep and `tavik clean --shm` see the file as
// unheld once every live holder is gone.
//
// A child whose fresh description could not be opened keeps sharing the
// parent's: its hold never claims to be the last (the file stays, as it did
// before fork() gave children holds of their own).
#pragma once

#include "sys/fd.hpp"

namespace tavik::sys {

class SharedHold {
public:
    SharedHold() noexcept = default;
    // Takes over `fd`, on which the caller holds a shared flock: from now on
    // it is this holder's, here and in every fork() child.
    explicit SharedHold(Fd fd);
    SharedHold(SharedHold&& o) noexcept;
    SharedHold& operator=(SharedHold&& o) noexcept;
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Asked when letting go: true when no other holder of the file exists, in
    // this process or any other. The lock is then made exclusive (kept until
    // the hold closes), so a process that opens the file meanwhile waits for
    // its shared lock until the caller has removed the file. False when
    // another holder exists (the kernel then drops this hold's lock, since a
    // refused conversion gives up the shared lock) or when this hold still
    // shares its parent's description.
    bool last() const noexcept;

    // Closes the descriptor (giving up its lock) and becomes empty.
    void reset() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tavik::sys
