#include "memory/holder_locks.hpp"

#include <fcntl.h>

#include <cerrno>

#include "memory/pool_layout.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

namespace {
// A lock request of `type` on the byte that stands for slot `i`: the first of
// its record.
struct flock slot_lock(uint32_t i, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kPoolHeaderBytes + uint64_t{i} * sizeof(SlotRecord));
    fl.l_len = 1;
    return fl;
}
}  // namespace

HolderLocks::HolderLocks(int fd, uint64_t max_slots)
    : fd_(fd),
      owner_(sys::current_pid()),
      slots_(max_slots),
      counts_(new std::atomic<uint32_t>[max_slots]()),
      generations_(new uint64_t[max_slots]()) {}

bool HolderLocks::lock(uint32_t slot, short type) const noexcept {
    struct flock fl = slot_lock(slot, type);
    for (;;) {
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void HolderLocks::hold(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    uint32_t n = counts_[slot].load(std::memory_order_relaxed);
    // References still counted for an older allocation of the slot were voided
    // when it was reclaimed: their releases will name that allocation and
    // change nothing, so they are not counted on.
    if (n != 0 && generations_[slot] != generation) n = 0;
    generations_[slot] = generation;
    counts_[slot].store(n + 1, std::memory_order_relaxed);
    // The lock is already held when older references were still counted.
    if (n == 0 && owner_ == sys::current_pid()) (void)lock(slot, F_RDLCK);  // without it the slot is merely less protected
}

void HolderLocks::release(uint32_t slot, uint64_t generation) noexcept {
    if (slot >= slots_ || fd_ < 0) return;
    std::lock_guard guard(stripes_[slot % stripes_.size()]);
    const uint32_t n = counts_[slot].load(std::memory_order_relaxed);
    if (n == 0 || generations_[slot] != generation) return;
    counts_[slot].store(n - 1, std::memory_order_relaxed);
    if (n == 1 && owner_ == sys::current_pid()) (void)lock(slot, F_UNLCK);
}

bool HolderLocks::held_here(uint32_t slot) const noexcept {
    return slot < slots_ && counts_[slot].load(std::memory_order_relaxed) != 0;
}

bool HolderLocks::held_elsewhere(uint32_t slot) const noexcept {
    if (slot >= slots_ || fd_ < 0) return true;
    struct flock fl = slot_lock(slot, F_WRLCK);
    for (;;) {
        if (::fcntl(fd_, F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
        if (errno != EINTR) return true;
    }
}

}  // namespace tavik
