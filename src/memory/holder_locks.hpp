// HolderLocks: which pool slots this process holds references to, made known
// to every other process through the kernel.
//
// A slot's reference count lives in the pool file and counts the references
// of every process, the dead ones included: when a process dies, its counts
// stay. To tell whether a live process still reads a slot, each process that
// holds at least one reference to slot i holds a shared lock on the first
// byte of slot i's record (an open-file-description lock on its own
// descriptor of the pool file, which the kernel drops when the process dies).
// A process about to take back the slot of a dead owner asks the kernel
// whether any other descriptor holds that byte.
//
// The counts here are this handle's own references per slot, together with
// the generation they were taken on: a release that names another generation
// (a stale descriptor) leaves them alone. Only the process that opened the
// pool takes or gives up locks (a fork child shares the parent's descriptor,
// and its unlock would be the parent's).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavik {

class HolderLocks {
public:
    HolderLocks() = default;
    // Locks go on `fd` (a descriptor of the pool file), slots 0 to max_slots - 1.
    HolderLocks(int fd, uint64_t max_slots);
    HolderLocks(const HolderLocks&) = delete;
    HolderLocks& operator=(const HolderLocks&) = delete;

    // One more reference of this handle to allocation `generation` of
    // `slot`; the first takes the lock.
    void hold(uint32_t slot, uint64_t generation) noexcept;
    // One fewer (never below 0, and only for the generation held); the last
    // gives the lock up.
    void release(uint32_t slot, uint64_t generation) noexcept;
    // Whether this handle holds a reference to `slot`.
    bool held_here(uint32_t slot) const noexcept;
    // Whether another descriptor of the file (another process, or another
    // handle of this one) holds a reference to `slot`. True when the kernel
    // cannot tell.
    bool held_elsewhere(uint32_t slot) const noexcept;

private:
    bool lock(uint32_t slot, short type) const noexcept;

    int fd_ = -1;
    pid_t owner_ = 0;
    uint64_t slots_ = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> counts_;
    std::unique_ptr<uint64_t[]> generations_;  // under the stripe locks
    mutable std::array<std::mutex, 32> stripes_;
};

}  // namespace tavik
