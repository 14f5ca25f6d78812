#include "sys/locking_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {
namespace {

// A listed number, the process whose it is (its process_token) and the mark
// of its description.
struct Entry {
    uint64_t id = 0;
    int fd = -1;
    uint64_t owner = 0;
    std::optional<DescriptionMark> mark;
};

// Whether the number still names the description it was listed with.
bool still_names(int fd, const std::optional<DescriptionMark>& mark) noexcept {
    return !mark || still_marked(fd, *mark);
}

// The numbers of this process's LockingFds. A fork() child closes its copy
// of every number its parent listed (see the header).
struct Listed final : ForkHook {
    Listed() noexcept { join_forks(); }
    void in_child() noexcept override {
        // A list another thread of the parent was changing at the fork is
        // not read: its numbers stay, forgotten (as a fork without these
        // steps leaves them).
        if (!mutex.held_through_fork()) return;
        const uint64_t me = process_token();
        for (const Entry& e : entries)
            if (e.owner != me && still_names(e.fd, e.mark)) (void)::close(e.fd);
        // Entries a fork step of this child made (listed before this one ran)
        // stay.
        std::erase_if(entries, [me](const Entry& e) { return e.owner != me; });
    }

    ForkSafeMutex mutex;
    std::vector<Entry> entries;
    uint64_t next_id = 1;
};

// Never destroyed: fork() may run while static objects are being torn down.
Listed& listed() {
    static constinit ProcessWide<Listed> l;
    return l.get();
}

// Made as the program loads: a fork step that lists a number (a child
// adopting the description its parent made for it) must find the list made,
// since a hook cannot join the fork list while a fork holds it.
[[maybe_unused]] const bool g_listed_at_load = (static_cast<void>(listed()), true);

bool same_file(int a, int b) noexcept {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int open_retrying(const char* path, int flags) noexcept {
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// `made` when it names the file `fd` names; else closed, and -1.
int kept_if_same(int made, int fd) noexcept {
    if (made < 0) return -1;
    if (same_file(made, fd)) return made;
    ::close(made);
    errno = ENOENT;
    return -1;
}

}  // namespace

LockingFd::LockingFd(Fd fd) noexcept : fd_(std::move(fd)) {
    if (!fd_.valid()) return;
    try {
        Listed& l = listed();
        std::lock_guard guard(l.mutex);
        l.entries.push_back(Entry{l.next_id, fd_.number(), process_token(), fd_.mark()});
        id_ = l.next_id++;
    } catch (...) {
        // Out of memory: unlisted, a fork() child keeps its copy of the
        // number (forgotten) as it did before children closed them.
    }
}

LockingFd::LockingFd(LockingFd&& o) noexcept : fd_(std::move(o.fd_)), id_(std::exchange(o.id_, 0)) {}

LockingFd& LockingFd::operator=(LockingFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void LockingFd::unlist(bool close) noexcept {
    // A number the program reused is forgotten, never closed (KeptFd).
    const auto end = [&] {
        if (close) fd_.reset();
    };
    if (id_ == 0) {
        end();
        return;
    }
    Listed& l = listed();
    // Closed under the list's lock: no fork() sees the number listed once it
    // may name another file, nor unlisted while it still names this one.
    std::lock_guard guard(l.mutex);
    std::erase_if(l.entries, [this](const Entry& e) { return e.id == id_; });
    id_ = 0;
    end();
}

void LockingFd::reset() noexcept { unlist(true); }

int LockingFd::release() noexcept {
    unlist(false);
    return fd_.release();
}

int open_if_same(const std::filesystem::path& path, dev_t dev, ino_t ino, int flags) noexcept {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Not blocking on a FIFO planted at the path, nor following a link
    // there: what is opened counts only if it is the file named.
    const int fd = open_retrying(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

int reopen_description(int fd, const std::filesystem::path& path, int flags) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const int made = kept_if_same(open_retrying(proc, flags | O_CLOEXEC), fd);
    if (made >= 0) return made;
    return open_if_same(path, st.st_dev, st.st_ino, flags);
}

}  // namespace tavik::sys
