#include "memory/holder_locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "memory/pool_layout.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

namespace {
// The byte that stands for slot `i`: the first of its record.
off_t slot_byte(uint32_t i) noexcept {
    return static_cast<off_t>(kPoolHeaderBytes + uint64_t{i} * sizeof(SlotRecord));
}
// The byte that marks a pool whose references may belong to a ring: the
// first reserved byte of the header.
constexpr off_t kRingRecordsByte = static_cast<off_t>(offsetof(PoolHeader, reserved));

struct flock byte_lock(off_t at, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

bool same_file(int a, int b) noexcept {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

HolderLocks::HolderLocks(int fd, uint64_t max_slots)
    : fd_(fd),
      opener_(sys::current_pid()),
      owner_(opener_),
      slots_(max_slots),
      counts_(new std::atomic<uint32_t>[max_slots]()),
      generations_(new uint64_t[max_slots]()) {}

int HolderLocks::lock_fd() const noexcept {
    const pid_t me = sys::current_pid();
    if (owner_.load(std::memory_order_acquire) == me)
        return me == opener_ ? fd_ : own_fd_.load(std::memory_order_acquire);
    // A fork() child: the inherited descriptor's locks are its parent's, and
    // so are the inherited counts. It locks on a descriptor of its own.
    std::lock_guard guard(reopen_);
    if (owner_.load(std::memory_order_acquire) != me) {
        child_file_.reset();
        own_fd_.store(-1, std::memory_order_release);
        auto reopened = sys::Fd::open("/proc/self/fd/" + std::to_string(fd_), O_RDWR);
        if (reopened && same_file(reopened->get(), fd_)) {
            child_file_ = std::move(*reopened);
            own_fd_.store(child_file_.get(), std::memory_order_release);
        }
        for (uint64_t i = 0; i < slots_; ++i) {
            std::lock_guard stripe(stripes_[i % stripes_.size()]);
            counts_[i].store(0, std::memory_order_relaxed);
        }
        ring_mark_.store(false, std::memory_order_relaxed);
        owner_.store(me, std::memory_order_release);
    }
    // Without a descriptor of its own the child shows nothing: its references
    // are merely less protected.
    return own_fd_.load(std::memory_order_acquire);
}

bool HolderLocks::lock(int fd, off_t at, short type) const noexcept {
    if (fd < 0) return false;
    struct flock fl = byte_lock(at, type);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool HolderLocks::held_by_other(off_t at) const noexcept {
    const int fd = lock_fd();
    if (fd < 0) return true;
    struct flock fl = byte_lock(at, F_WRLCK);
    for (;;) {
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
        if (errno != EINTR) return true;
    }
}

void HolderLocks::hold(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    const int fd = lock_fd();
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    uint32_t n = counts_[slot].load(std::memory_order_relaxed);
    // References still counted for an older allocation of the slot were voided
    // when it was reclaimed: their releases will name that allocation and
    // change nothing, so they are not counted on.
    if (n != 0 && generations_[slot] != generation) n = 0;
    generations_[slot] = generation;
    counts_[slot].store(n + 1, std::memory_order_relaxed);
    // The lock is already held when older references were still counted.
    if (n == 0) (void)lock(fd, slot_byte(slot), F_RDLCK);  // without it the slot is merely less protected
}

void HolderLocks::release(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    const int fd = lock_fd();
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    const uint32_t n = counts_[slot].load(std::memory_order_relaxed);
    if (n == 0 || generations_[slot] != generation) return;
    counts_[slot].store(n - 1, std::memory_order_relaxed);
    if (n == 1) (void)lock(fd, slot_byte(slot), F_UNLCK);
}

bool HolderLocks::held_here(uint32_t slot) const noexcept {
    if (slot >= slots_) return false;
    (void)lock_fd();  // a fork child's counts start empty
    return counts_[slot].load(std::memory_order_relaxed) != 0;
}

bool HolderLocks::held_elsewhere(uint32_t slot) const noexcept {
    if (slot >= slots_ || fd_ < 0) return true;
    return held_by_other(slot_byte(slot));
}

void HolderLocks::mark_ring_records() noexcept {
    if (fd_ < 0) return;
    const int fd = lock_fd();
    if (ring_mark_.exchange(true, std::memory_order_acq_rel)) return;
    (void)lock(fd, kRingRecordsByte, F_RDLCK);
}

bool HolderLocks::ring_records() const noexcept {
    if (fd_ < 0) return true;
    (void)lock_fd();  // a fork child's mark starts unset
    return ring_mark_.load(std::memory_order_acquire) || held_by_other(kRingRecordsByte);
}

}  // namespace tavik
