// File locks (flock) of shared-memory files.
//
// The cross-process protocol of every shared-memory file: each process that
// uses a file holds a shared lock on its own descriptor for as long as it uses
// it; an exclusive lock is only ever taken without waiting, as the test for
// "nobody else holds this file" (last-holder release, stale-file sweep).
//
// A file can be unlinked by its last holder (or the sweep) while another
// process has just opened it and waits for its shared lock; that process then
// holds a file no longer named by its path, and later openers would create a
// fresh one. Openers therefore call `same_file(fd, path)` after taking their
// shared lock and start over when it is false (`lock_shared_checked` does
// both). Removers unlink only while they hold the exclusive lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "sys/description_anchor.hpp"
#include "sys/fd.hpp"
#include "sys/locking_fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

// FileLock: owns a descriptor (duplicated, or handed over) holding an
// exclusive flock; dropping it unlocks and closes that descriptor. The lock
// is its process's alone: a child made by fork() closes its copy of the
// description in its fork step (sys::LockingFd), so the lock ends with the
// process that took it, and the inherited FileLock is empty there. The
// program may close the number and open a file of its own under it (a
// daemon's `os.closerange(3, ...)`): the description stays, and the lock with
// it, until the FileLock goes (sys::DescriptionAnchor, for a description open
// for reading), and the number is unlocked and closed only while it still
// names the description (its mark).
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Duplicates `fd` (close-on-exec, lowest number from 3) and takes
    // flock(LOCK_EX|LOCK_NB) on the duplicate. None when another holder has a
    // lock on the file (no descriptor is left open); a failed dup is the OS
    // error as is; any other flock failure is
    // "flock(LOCK_EX|LOCK_NB) failed: {}" with the OS error as cause.
    [[nodiscard]] static SysResult<std::optional<FileLock>> try_exclusive(int fd);
    // The same on `fd` itself, which the lock then owns (no duplicate is
    // made); `fd` is closed when another holder has a lock on the file or
    // flock fails ("flock(LOCK_EX|LOCK_NB) failed: {}").
    [[nodiscard]] static SysResult<std::optional<FileLock>> try_exclusive(Fd fd);

    int fd() const noexcept { return fd_.get(); }
    // Whether the calling process took the lock (false in a fork child).
    bool owned_here() const noexcept;
    // Whether `path` (not following a final symbolic link) names the file
    // locked, whatever the number names now.
    bool locks_file_at(const std::filesystem::path& path) const noexcept;

private:
    explicit FileLock(LockingFd fd) noexcept;
    void unlock_if_owned() noexcept;
    LockingFd fd_;
    uint64_t owner_ = 0;  // the process that took the lock (sys::process_token)
    dev_t dev_ = 0;       // the file locked
    ino_t ino_ = 0;
    DescriptionAnchor anchor_;  // declared last: let go of before the number is closed
};

// flock(LOCK_SH) on `fd`, waiting while another holder has an exclusive lock
// (EINTR retried). The OS error as is.
[[nodiscard]] SysResult<void> lock_shared(int fd);

// flock(LOCK_EX|LOCK_NB) on `fd`: true when taken, false when another holder
// has a lock; other failures are the OS error as is.
[[nodiscard]] SysResult<bool> try_lock_exclusive(int fd);

// True when `path` (not following a final symbolic link) names the same file
// (device and inode) as the open descriptor `fd`; false when it names another
// file, does not exist, or either cannot be examined.
bool same_file(int fd, const std::filesystem::path& path) noexcept;

// How `lock_shared_checked` ended.
enum class SharedLock { Held, Replaced };

// How long an opener waits for a holder that holds the file exclusively: a
// holder takes it so only for the moment it tests for being the last one and
// removes the name, so one that keeps it longer was stopped there (Ctrl+Z).
inline constexpr int kHeldAloneWaitMs = 2000;

// Takes the shared lock on `fd` (opened from `path`), then checks that `path`
// still names that file. Held: the caller holds the file. Replaced: the file
// was unlinked (or replaced) before the lock was taken; the caller closes `fd`
// and opens `path` again. While another holder holds the file exclusively
// (it removes the name and closes the file next), this waits for the lock,
// kHeldAloneWaitMs at most: past that, Replaced where the name went, else
// the error
// "another program held {path} alone for 2 s as it let it go (stopped?)"
// with ETIMEDOUT, the file untouched (that program removes the name when it
// goes on, which no opener can fence off). Other lock errors are the OS
// error as is.
[[nodiscard]] SysResult<SharedLock> lock_shared_checked(int fd, const std::filesystem::path& path);

// How many times an opener starts over after `SharedLock::Replaced` before it
// gives up (every restart means another process removed the file meanwhile).
inline constexpr int kMaxReopenAttempts = 64;

}  // namespace tavik::sys
