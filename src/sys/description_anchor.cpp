/*
 * Pins an open file description with a no-access mapping of its first page that is excluded from
 * fork() children. Each anchor is stamped with the token of the process that made it. A copy held
 * by a child therefore reports empty, and its reset() forgets the address without unmapping.
 */
#include "sys/description_anchor.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {
namespace {

// Held from the mapping to its exclusion from fork() children: a fork waits
// for it, so no child copies an anchor.
struct AnchorLock {
    ForkSafeMutex mutex;
};

ForkSafeMutex& anchor_mutex() {
    static constinit ProcessWide<AnchorLock> lock;
    return lock.get().mutex;
}

}  // namespace

void* DescriptionAnchor::anchor(int fd) noexcept {
    if (fd < 0) return nullptr;
    const auto page = static_cast<size_t>(::getpagesize());
    void* at = ::mmap(nullptr, page, PROT_NONE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    // If the mapping cannot be kept out of fork() children, it is undone, so no anchor is left
    // that a child could inherit.
    if (::madvise(at, page, MADV_DONTFORK) != 0) {
        (void)::munmap(at, page);
        return nullptr;
    }
    return at;
}

DescriptionAnchor::DescriptionAnchor(int fd) noexcept {
    try {
        // The lock is held across mmap and madvise, so a concurrent fork cannot copy the mapping
        // between them.
        std::lock_guard guard(anchor_mutex());
        at_ = anchor(fd);
    } catch (...) {
        // The lock could not be taken: no anchor.
    }
    if (at_ != nullptr) owner_ = process_token();
}

DescriptionAnchor DescriptionAnchor::in_fork_step(int fd) noexcept {
    DescriptionAnchor a;
    // No lock is taken here: the child's fork step runs with only this thread.
    a.at_ = anchor(fd);
    if (a.at_ != nullptr) a.owner_ = process_token();
    return a;
}

DescriptionAnchor& DescriptionAnchor::operator=(DescriptionAnchor&& o) noexcept {
    if (this != &o) {
        reset();
        at_ = std::exchange(o.at_, nullptr);
        owner_ = std::exchange(o.owner_, 0);
    }
    return *this;
}

DescriptionAnchor::operator bool() const noexcept { return at_ != nullptr && owner_ == process_token(); }

void DescriptionAnchor::reset() noexcept {
    if (at_ != nullptr && owner_ == process_token()) (void)::munmap(at_, static_cast<size_t>(::getpagesize()));
    at_ = nullptr;
    owner_ = 0;
}

}  // namespace tavik::sys
