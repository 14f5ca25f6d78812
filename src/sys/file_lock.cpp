#include "sys/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "sys/current_pid.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {

FileLock::FileLock(LockingFd fd) noexcept : fd_(std::move(fd)), owner_(process_token()), anchor_(fd_.get()) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

bool FileLock::owned_here() const noexcept { return owner_ == process_token(); }

bool FileLock::locks_file_at(const std::filesystem::path& path) const noexcept {
    struct stat st {};
    return ino_ != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void FileLock::unlock_if_owned() noexcept {
    // A number the program reused is never unlocked: the lock goes with the
    // anchor.
    if (fd_ && owned_here() && fd_.names_description()) (void)::flock(fd_.get(), LOCK_UN);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        unlock_if_owned();
        anchor_.reset();
        fd_ = std::move(o.fd_);
        owner_ = o.owner_;
        dev_ = o.dev_;
        ino_ = o.ino_;
        anchor_ = std::move(o.anchor_);
    }
    return *this;
}

FileLock::~FileLock() { unlock_if_owned(); }

SysResult<std::optional<FileLock>> FileLock::try_exclusive(int fd) {
    Fd dup(TAVIK_TRY(call([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); })));
    return try_exclusive(std::move(dup));
}

SysResult<std::optional<FileLock>> FileLock::try_exclusive(Fd fd) {
    // Listed before the lock is taken: a child forked meanwhile closes its
    // copy, never keeping the lock.
    LockingFd locking(std::move(fd));
    auto taken = try_lock_exclusive(locking.get());
    if (!taken.ok()) {
        return err(SysError("flock(LOCK_EX|LOCK_NB) failed", std::move(taken).error()));
    }
    if (!*taken) return std::optional<FileLock>{};  // the descriptor closes here
    return std::optional<FileLock>{FileLock(std::move(locking))};
}

SysResult<void> lock_shared(int fd) {
    return call_void([&] { return ::flock(fd, LOCK_SH); });
}

SysResult<bool> try_lock_exclusive(int fd) {
    auto r = call([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (r.ok()) return true;
    if (r.error().code() == EWOULDBLOCK) return false;
    return err(std::move(r).error());
}

bool same_file(int fd, const std::filesystem::path& path) noexcept {
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0) return false;
    if (::lstat(path.c_str(), &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

SysResult<SharedLock> lock_shared_checked(int fd, const std::filesystem::path& path) {
    // Not a blocking flock: a holder stopped while it held the file alone
    // would keep this opener waiting for as long as it stays stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeldAloneWaitMs);
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        auto r = call([&] { return ::flock(fd, LOCK_SH | LOCK_NB); });
        if (r.ok()) return same_file(fd, path) ? SharedLock::Held : SharedLock::Replaced;
        if (r.error().code() != EWOULDBLOCK) return err(std::move(r).error());
        if (std::chrono::steady_clock::now() >= deadline) {
            // A holder stopped after it removed the name, before it closed
            // the file: the path is opened again. Until now the wait was for
            // its close too, which gives the file's pages back to /dev/shm
            // before this opener makes the file again.
            if (!same_file(fd, path)) return SharedLock::Replaced;
            return err(SysError(fmt::format("another program held {} alone for {} s as it let it go (stopped?)",
                                            path.string(), kHeldAloneWaitMs / 1000),
                                ETIMEDOUT));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

}  // namespace tavik::sys
