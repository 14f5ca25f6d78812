#include "sys/shared_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "sys/current_pid.hpp"
#include "sys/file_lock.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {
namespace {

// The holds of this process. `holder` is the process whose lock the
// descriptor carries: this one, or in a fork() child whose own description
// could not be made, its parent. `spare` lives from the prepare step of a
// fork() to its parent or child step.
struct Entry {
    int fd = -1;
    int spare = -1;
    pid_t holder = 0;
};

// The registry gives every fork() child holds of its own (see the steps
// below), with its mutex held from the prepare step to the end of the fork.
struct Registry final : ForkHook {
    Registry() noexcept { join_forks(); }
    void with_locks() noexcept override;
    void in_parent() noexcept override;
    void in_child() noexcept override;

    ForkSafeMutex mutex;
    std::vector<Entry> entries;
};

// Never destroyed: fork() may run while static objects are being torn down.
Registry& registry() {
    static constinit ProcessWide<Registry> r;
    return r.get();
}

// A fresh open file description of what `fd` names, locked shared; -1 when
// none can be made. Only system calls: this runs between the prepare step
// and fork().
int fresh_description(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int spare = -1;
    do {
        spare = ::open(path, (flags & O_ACCMODE) | O_CLOEXEC);
    } while (spare < 0 && errno == EINTR);
    if (spare < 0) return -1;
    // Never waits: the only exclusive lock another holder can have is its
    // own last-holder test, and then the file is on its way out anyway.
    int locked = -1;
    do {
        locked = ::flock(spare, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(spare);
        return -1;
    }
    return spare;
}

void Registry::with_locks() noexcept {
    for (Entry& e : entries) e.spare = fresh_description(e.fd);
}

void Registry::in_parent() noexcept {
    // Without its mutex another thread may be changing the entries; none
    // has a spare then (with_locks did not run).
    if (!every_lock_held()) return;
    for (Entry& e : entries) {
        // The child keeps its copy: the lock stays with that description.
        if (e.spare >= 0) ::close(e.spare);
        e.spare = -1;
    }
}

void Registry::in_child() noexcept {
    if (!every_lock_held()) return;  // no spares: the parent's holds are kept
    const pid_t me = ::getpid();
    for (Entry& e : entries) {
        if (e.spare < 0) continue;
        // The inherited description (the parent's lock) is let go; the
        // number now names the child's own.
        int moved = -1;
        do {
            moved = ::dup3(e.spare, e.fd, O_CLOEXEC);
        } while (moved < 0 && (errno == EINTR || errno == EBUSY));
        ::close(e.spare);
        e.spare = -1;
        if (moved >= 0) e.holder = me;
    }
}

}  // namespace

SharedHold::SharedHold(Fd fd) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    try {
        r.entries.push_back(Entry{fd.get(), -1, current_pid()});
    } catch (...) {
        // Unregistered, the hold works here but never claims to be the last.
    }
    fd_ = fd.release();
}

SharedHold::SharedHold(SharedHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SharedHold& SharedHold::operator=(SharedHold&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

bool SharedHold::last() const noexcept {
    if (fd_ < 0) return false;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.fd == fd_; });
        if (it == r.entries.end() || it->holder != current_pid()) return false;
    }
    auto alone = try_lock_exclusive(fd_);
    return alone.ok() && *alone;
}

void SharedHold::reset() noexcept {
    if (fd_ < 0) return;
    Registry& r = registry();
    // Closed under the registry's lock, so no fork() sees the number between
    // the two steps.
    std::lock_guard guard(r.mutex);
    std::erase_if(r.entries, [&](const Entry& e) { return e.fd == fd_; });
    ::close(std::exchange(fd_, -1));
}

}  // namespace tavik::sys
