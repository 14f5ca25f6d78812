#include "sys/shared_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sys/current_pid.hpp"
#include "sys/description_anchor.hpp"
#include "sys/description_mark.hpp"
#include "sys/file_lock.hpp"
#include "sys/fork_safe.hpp"
#include "sys/locking_fd.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"

namespace tavik::sys {
namespace {

// The holds of this process. `owner` is the process that may use the number
// (its process_token):
// the one that opened it, or a fork() child whose fork step put a description
// of its own there (marked, see the header). Any other process forgets the
// number. `spare` lives from the prepare step of a fork() to its parent or
// child step. `path`, `dev` and `ino` name the file held. `children`: whether
// fork() children get a hold of their own; `close_in_child` lives from the
// prepare step to the parent or child step, for a number the child closes.
// `anchor` keeps the owner's description, and its lock, whatever the program
// does with the number (see the header).
struct Entry {
    uint64_t id = 0;
    int fd = -1;
    int spare = -1;
    bool children = true;
    bool close_in_child = false;
    uint64_t owner = 0;
    std::optional<DescriptionMark> mark;
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    DescriptionAnchor anchor;
};

// The registry gives every fork() child holds of its own (see the steps
// below), with its mutex held from the prepare step to the end of the fork.
struct Registry final : ForkHook {
    Registry() noexcept { join_forks(); }
    void before_fork() noexcept override;
    void with_locks() noexcept override;
    void in_parent() noexcept override;
    void in_child() noexcept override;

    ForkSafeMutex mutex;
    std::vector<Entry> entries;
    uint64_t next_id = 1;
    // The forking process (its process_token), from the prepare step of a
    // fork() on: whose entries a child's step finds.
    uint64_t forking = 0;
};

// Never destroyed: fork() may run while static objects are being torn down.
Registry& registry() {
    static constinit ProcessWide<Registry> r;
    return r.get();
}

// Whether the calling process may use the entry's number (under the mutex,
// or in the steps of a fork).
bool usable(const Entry& e) noexcept {
    if (e.owner != process_token()) return false;
    return !e.mark || still_marked(e.fd, *e.mark);
}

std::vector<Entry>::iterator find(Registry& r, uint64_t id) noexcept {
    return std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.id == id; });
}

// In a process that may not use the entry's number: the file at its path,
// while that is still the file held, opened and locked shared again as this
// process's own. The old number is forgotten, not closed.
void hold_again(Entry& e) noexcept {
    if (e.path.empty()) return;
    try {
        auto opened = open_shm_file(e.path, O_RDWR);
        if (!opened.ok()) {
            errno = opened.error().code();
            return;
        }
        struct stat st {};
        if (::fstat(opened->get(), &st) != 0 || st.st_dev != e.dev || st.st_ino != e.ino) {
            errno = ENOENT;  // the path names another file now
            return;
        }
        // An exclusive lock is a last holder's test: the file is on its way out.
        if (::flock(opened->get(), LOCK_SH | LOCK_NB) != 0) {
            errno = ENOENT;  // removed as soon as its last holder lets go
            return;
        }
        e.fd = opened->release();
        e.owner = process_token();
        // Marked and anchored as the first one was: the program may close
        // this number too. The description the number named before goes with
        // its anchor, now that this one shows the hold.
        e.mark = mark_description(e.fd);
        e.anchor = DescriptionAnchor(e.fd);
    } catch (...) {
        // Out of memory: the hold stays unusable here.
    }
}

// A shared lock on `fd`, never waiting: the only exclusive lock another
// holder can have is its own last-holder test, and then the file is on its
// way out anyway.
bool lock_shared_now(int fd) noexcept {
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

// A fresh open file description of the entry's file, locked shared; -1 when
// none can be made. Only system calls: this runs between the prepare step
// and fork().
int fresh_description(const Entry& e) noexcept {
    const int flags = ::fcntl(e.fd, F_GETFL);
    if (flags < 0) return -1;
    const int spare = reopen_description(e.fd, e.path, flags & O_ACCMODE);
    if (spare < 0) return -1;
    if (!lock_shared_now(spare)) {
        ::close(spare);
        return -1;
    }
    return spare;
}

// The same for a hold whose number the program closed: the file opened by its
// path, while that path names it.
int fresh_by_path(const Entry& e) noexcept {
    const int spare = open_if_same(e.path, e.dev, e.ino, O_RDWR);
    if (spare < 0) return -1;
    if (!lock_shared_now(spare)) {
        ::close(spare);
        return -1;
    }
    return spare;
}

// In a fork() child whose parent could make it no description (no
// descriptor was left, or the file could not be opened): the parent's
// description at the entry's number goes, and a description of the child's
// own is opened by the file's path and put there, locked shared. Where a
// descriptor is still free it is opened first and takes the number's place
// in one step; otherwise the number is closed first, which frees the one the
// open takes. A mapping of the file keeps the parent's description (and
// its locks) until its owner moves it onto the child's. False, with the
// number closed, when no description could be had.
bool own_description_in_place(Entry& e) noexcept {
    const int flags = ::fcntl(e.fd, F_GETFL);
    int own = -1;
    bool closed = false;
    if (flags >= 0) {
        own = reopen_description(e.fd, e.path, flags & O_ACCMODE);
        if (own < 0 && errno == EMFILE) {
            ::close(e.fd);
            closed = true;
            own = open_if_same(e.path, e.dev, e.ino, flags & O_ACCMODE);
        }
    }
    if (own >= 0 && !lock_shared_now(own)) {
        ::close(own);
        own = -1;
    }
    if (own < 0) {
        if (!closed) ::close(e.fd);
        return false;
    }
    if (own != e.fd) {
        int moved = -1;
        do {
            moved = ::dup3(own, e.fd, O_CLOEXEC);
        } while (moved < 0 && (errno == EINTR || errno == EBUSY));
        ::close(own);
        if (moved < 0) {
            ::close(e.fd);
            return false;
        }
    }
    return true;
}

void Registry::before_fork() noexcept { forking = process_token(); }

void Registry::with_locks() noexcept {
    // A hold kept from children gets the child nothing, and its number the
    // child closes. A number the program closed (or reused) is never used:
    // the child of such a hold gets a description of the file opened by its
    // path, while the path still names it.
    for (Entry& e : entries) {
        const bool here = usable(e);
        const bool lost = !here && e.owner == process_token();
        e.spare = !e.children ? -1 : here ? fresh_description(e) : lost ? fresh_by_path(e) : -1;
        e.close_in_child = here && !e.children;
    }
}

void Registry::in_parent() noexcept {
    // Without its mutex another thread may be changing the entries; none
    // has a spare then (with_locks did not run).
    if (!every_lock_held()) return;
    for (Entry& e : entries) {
        // The child keeps its copy: the lock stays with that description.
        if (e.spare >= 0) ::close(e.spare);
        e.spare = -1;
        e.close_in_child = false;
    }
}

void Registry::in_child() noexcept {
    // A list another thread of the parent was changing at the fork is not
    // read: its numbers stay the parent's, forgotten here.
    if (!mutex.held_through_fork()) return;
    const uint64_t me = process_token();
    for (Entry& e : entries) {
        // Every number the parent used is still its description here (the
        // program runs only once fork() has returned): none of them stays
        // open in the child as it is.
        const bool parents = e.owner == forking && (!e.mark || still_marked(e.fd, *e.mark));
        const bool spare = e.spare >= 0;
        const int made = std::exchange(e.spare, -1);
        const bool close_only = std::exchange(e.close_in_child, false) || (parents && !e.children);
        if (!parents) {
            // The parent's number named another file by then: the child holds
            // the file on the description opened for it by its path, at that
            // description's own number.
            if (spare && e.owner == forking) {
                if (std::optional<DescriptionMark> m = mark_description(made)) {
                    e.fd = made;
                    e.owner = me;
                    e.mark = *m;
                    e.anchor = DescriptionAnchor::in_fork_step(made);
                    continue;
                }
            }
            if (spare) ::close(made);
            continue;
        }
        if (close_only) {
            // The parent's description goes, and with it the child's part in
            // the parent's lock. The entry stays the parent's, forgotten
            // here.
            ::close(e.fd);
            continue;
        }
        bool own = false;
        if (spare) {
            // The inherited description (the parent's lock) is let go; the
            // number now names the child's own.
            int moved = -1;
            do {
                moved = ::dup3(made, e.fd, O_CLOEXEC);
            } while (moved < 0 && (errno == EINTR || errno == EBUSY));
            ::close(made);
            own = moved >= 0;
            if (!own) ::close(e.fd);
        } else {
            own = own_description_in_place(e);
        }
        if (!own) continue;  // closed: held again by its path at the child's next use
        if (std::optional<DescriptionMark> m = mark_description(e.fd)) {
            e.owner = me;
            e.mark = *m;
            // The parent's anchor is not the child's (no child inherits one).
            e.anchor = DescriptionAnchor::in_fork_step(e.fd);
        } else {
            // Unmarked, the number could not be told from a file of the
            // program's later: the child holds the file by its path instead.
            ::close(e.fd);
        }
    }
}

}  // namespace

SharedHold::SharedHold(Fd fd, const std::filesystem::path& path) : opener_(process_token()) {
    struct stat st {};
    (void)::fstat(fd.get(), &st);
    // The program may close the number and open a file of its own under it
    // (a daemon's `os.closerange(3, ...)`): marked, the number is used only
    // while it still names this description.
    const std::optional<DescriptionMark> mark = mark_description(fd.get());
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    id_ = r.next_id++;
    try {
        // Anchored: the hold stays shown once the program closed the number,
        // until this process lets go of it.
        r.entries.push_back(Entry{id_, fd.get(), -1, true, false, opener_, mark, path, st.st_dev, st.st_ino,
                                  DescriptionAnchor(fd.get())});
    } catch (...) {
        // Unregistered, the hold works here but never claims to be the last.
    }
    fd_ = fd.release();
}

SharedHold::SharedHold(SharedHold&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), id_(o.id_), opener_(o.opener_) {}

SharedHold& SharedHold::operator=(SharedHold&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        id_ = o.id_;
        opener_ = o.opener_;
    }
    return *this;
}

Fd SharedHold::another_description() const noexcept {
    errno = 0;
    const int fd = get();  // where it holds the file again, errno says why it could not
    if (fd < 0) {
        if (errno == 0) errno = EBADF;
        return {};
    }
    std::filesystem::path path;
    try {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        if (const auto it = find(r, id_); it != r.entries.end()) path = it->path;
    } catch (...) {
        // Out of memory: through /proc alone.
    }
    return Fd(reopen_description(fd, path, O_RDWR));
}

int SharedHold::get() const noexcept {
    if (fd_ < 0) return -1;
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    const auto it = find(r, id_);
    // Unlisted (memory ran out as it was made): the opener's number as it is.
    if (it == r.entries.end()) return opener_ == process_token() ? fd_ : -1;
    if (usable(*it)) return it->fd;
    hold_again(*it);
    const int why = errno;  // of the failure, should it have failed
    if (usable(*it)) return it->fd;
    errno = why;
    return -1;
}

bool SharedHold::last() const noexcept {
    if (fd_ < 0) return false;
    int fd = fd_;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        const auto it = find(r, id_);
        if (it == r.entries.end()) return false;
        // A number the program closed: the file is held again by its path,
        // which lets go of the description anchored before (its lock would
        // be another holder's to the test).
        if (!usable(*it)) hold_again(*it);
        if (!usable(*it)) return false;
        fd = it->fd;
    }
    auto alone = try_lock_exclusive(fd);
    return alone.ok() && *alone;
}

void SharedHold::keep_from_fork_children() noexcept {
    if (fd_ < 0) return;
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    if (const auto it = find(r, id_); it != r.entries.end()) it->children = false;
}

void SharedHold::reset() noexcept {
    if (fd_ < 0) return;
    Registry& r = registry();
    // Closed under the registry's lock, so no fork() sees the number between
    // the two steps.
    std::lock_guard guard(r.mutex);
    const auto it = find(r, id_);
    if (it == r.entries.end()) {
        if (opener_ == process_token()) ::close(fd_);
    } else {
        if (usable(*it)) ::close(it->fd);
        r.entries.erase(it);
    }
    fd_ = -1;
}

}  // namespace tavik::sys
