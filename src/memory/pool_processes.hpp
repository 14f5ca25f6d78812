// PoolProcesses: the processes a tensor pool's records name (process words,
// pool_process in pool_layout.hpp), as this process names itself and judges
// the others.
//
// A pid names a process only in its own pid namespace, and the processes of
// several namespaces may share a pool (a container that shares /dev/shm but
// has a pid namespace of its own, whose program is pid 1 like every other
// container's). So no process is judged by its pid: each takes a place in
// the pool's life table (1 to kPoolLives - 1) by locking that place's life
// byte (pool_life_byte) exclusively, on a description of the file of its own
// (HolderLocks), and counts the place's incarnation up by one; its word names
// the place and that incarnation. While it lives no other process can lock
// the byte, and the kernel drops the lock when it dies, in whatever
// namespace. So a word names a live process exactly while its place's byte is
// locked and its place still has that incarnation (a later process that took
// the place counted it on), whatever namespace either lives in and however
// many namespaces use the pool. A process that could take no place (its file
// descriptions or the kernel's locks ran out, or every place is taken) names
// itself by its pid and start stamp and counts as running for as long as
// anything names it: it cannot be told apart from a process of another
// namespace with the same pid.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "memory/pool_layout.hpp"
#include "sys/liveness.hpp"

namespace tavik {

class HolderLocks;

class PoolProcesses {
public:
    virtual ~PoolProcesses() = default;
    // This process's word (never 0).
    virtual uint64_t self() const noexcept = 0;
    // Whether the process `p` names may still run (0 and pid 0 name none):
    // one that cannot be judged from here counts as running. `eperm`: what a
    // refused signal-0 probe means, where a process is judged by its pid.
    virtual bool lives(uint64_t p, sys::PermissionDenied eperm) const noexcept = 0;
};

// The pool file's processes: see the top of this file.
class FileProcesses final : public PoolProcesses {
public:
    FileProcesses() = default;
    // `lives`: the pool's life table (kPoolLives words); `locks`: the
    // handle's holder locks, on whose description the life byte is locked.
    // Both outlive this object.
    FileProcesses(std::atomic<uint32_t>* lives, const HolderLocks* locks) noexcept : lives_(lives), locks_(locks) {}
    // Takes this process's place in the life table where it has none yet.
    uint64_t self() const noexcept override;
    bool lives(uint64_t p, sys::PermissionDenied eperm) const noexcept override;

private:
    std::atomic<uint32_t>* lives_ = nullptr;
    const HolderLocks* locks_ = nullptr;
};

// A reference to what judges process words: a function, or a table's
// processes with what a refused probe means (which outlive the probe).
class ProcessProbe {
public:
    using Fn = bool (*)(uint64_t);
    template <class F>
        requires std::is_convertible_v<F, Fn>
    ProcessProbe(F fn) noexcept : fn_(fn) {}
    ProcessProbe(const PoolProcesses& processes, sys::PermissionDenied eperm) noexcept
        : processes_(&processes), eperm_(eperm) {}
    bool operator()(uint64_t p) const noexcept {
        return processes_ != nullptr ? processes_->lives(p, eperm_) : fn_(p);
    }

private:
    Fn fn_ = nullptr;
    const PoolProcesses* processes_ = nullptr;
    sys::PermissionDenied eperm_ = sys::PermissionDenied::CountsAlive;
};

}  // namespace tavik
