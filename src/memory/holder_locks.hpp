// HolderLocks: which pool slots this process holds references to, made known
// to every other process through the kernel.
//
// A slot's reference count lives in the pool file and counts the references
// of every process, the dead ones included: when a process dies, its counts
// stay. To tell whether a live process still reads a slot, each process that
// holds at least one reference to slot i holds a shared lock on the first
// byte of slot i's record (an open-file-description lock on its own
// descriptor of the pool file, which the kernel drops when the process dies).
// A process about to take back a slot asks the kernel whether any other
// descriptor holds that byte.
//
// One more byte, the first reserved byte of the pool header, tells that the
// pool carries references that belong to no process: spill records waiting
// in a topic's ring. Every process with a handle of such a topic holds a
// shared lock on it while the handle lives, and slots nobody shows as held
// are then not taken from a live owner (the ring may still be read).
//
// The counts here are this handle's own references per slot, together with
// the generation they were taken on: a release that names another generation
// (a stale descriptor) leaves them alone. A child made by fork() shares its
// parent's descriptor, and a lock on it would be the parent's: the child's
// first reference opens a descriptor of its own, and counts only its own
// references from then on.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sys/fd.hpp"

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

    // This handle serves a topic whose ring carries spill records of the
    // pool (kept until the handle goes).
    void mark_ring_records() noexcept;
    // Whether any handle, here or in another process, serves such a topic.
    // True when the kernel cannot tell.
    bool ring_records() const noexcept;

private:
    // The descriptor this process locks on: the pool's, or in a fork() child
    // one of its own (opened on first use). -1 when there is none.
    int lock_fd() const noexcept;
    bool lock(int fd, off_t at, short type) const noexcept;
    bool held_by_other(off_t at) const noexcept;

    int fd_ = -1;  // the pool's descriptor (not owned)
    pid_t opener_ = 0;  // the process that opened it; any other uses a descriptor of its own
    // Switched by lock_fd() in a fork() child, whatever member asks first.
    mutable std::atomic<pid_t> owner_{0};  // the process whose locks these are
    mutable std::atomic<int> own_fd_{-1};  // a fork child's descriptor, once opened
    mutable sys::Fd child_file_;
    mutable std::mutex reopen_;
    mutable std::atomic<bool> ring_mark_{false};
    uint64_t slots_ = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> counts_;
    std::unique_ptr<uint64_t[]> generations_;  // under the stripe locks
    mutable std::array<std::mutex, 32> stripes_;
};

}  // namespace tavik
