// PoolProcesses: the processes a tensor pool's records name (process words,
// pool_process in pool_layout.hpp), as this process names itself and judges
// the others.
//
// A pid names a process only in its own pid namespace, and the processes of
// several namespaces may share a pool (a container that shares /dev/shm but
// has a pid namespace of its own). So a process word says which namespace
// its pid lives in, by the place of that namespace in the pool's table of
// namespaces (RegionIndexHeader::pid_namespaces), and a process of this
// process's namespace is judged by its pid and start stamp, as always. A
// process of another namespace (or one whose namespace is not known: the
// table had no room, or /proc could not tell or is another namespace's) is
// judged by its life byte
// (pool_life_byte): while it uses the pool it keeps a shared lock on that
// byte on a description of the file of its own (HolderLocks), and the kernel
// drops the lock when it dies, in whatever namespace. A process that could
// not lock its life byte says so in its word, and is then never taken for
// ended from another namespace.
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
    // refused signal-0 probe of a process of this namespace means.
    virtual bool lives(uint64_t p, sys::PermissionDenied eperm) const noexcept = 0;
};

// The pool file's processes: see the top of this file.
class FileProcesses final : public PoolProcesses {
public:
    FileProcesses() = default;
    // `namespaces`: the pool's table (kPoolNamespaces entries); `locks`: the
    // handle's holder locks, on whose description the life byte is locked.
    // Both outlive this object.
    FileProcesses(std::atomic<uint32_t>* namespaces, const HolderLocks* locks) noexcept
        : namespaces_(namespaces), locks_(locks) {}
    // Enters this process's namespace in the table and locks its life byte
    // where that has not been done yet.
    uint64_t self() const noexcept override;
    bool lives(uint64_t p, sys::PermissionDenied eperm) const noexcept override;

private:
    // The place (1-based) of this process's namespace in the table, entered
    // there on first use; 0 when it is not known or the table is full.
    uint32_t own_namespace() const noexcept;

    std::atomic<uint32_t>* namespaces_ = nullptr;
    const HolderLocks* locks_ = nullptr;
    // The process (high half) whose place this is (low half), worked out
    // again in a fork() child.
    mutable std::atomic<uint64_t> place_{0};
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
