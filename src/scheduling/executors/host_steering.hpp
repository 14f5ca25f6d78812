// HostSteering: the machine-wide changes made for real-time chains (each
// chain CPU's governor set to "performance", every interrupt steered off the
// chain CPUs), kept so that the host is left as it was found.
//
// The process keeps one account per /proc and /sys tree. Every steering adds
// its CPUs to the account and steers interrupts off the union of all CPUs
// held, so runs (and chains) never undo each other's steering. What a file
// held before the first change is saved once; when the last holder of a CPU
// lets go its governor is written back, and when no CPU is held any more
// every interrupt affinity is written back (else interrupts are steered off
// the CPUs still held). restore_host_steering() puts back everything at once
// for a process about to end without its runs' ends (the forced exit).
#pragma once

#include <memory>

#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

class HostSteering {
public:
    // Sets the governor of every CPU of `cpus` and steers interrupts off the
    // union of the CPUs held, printing what it did (when verbose) or could
    // not do, as a chain's set-up does. An empty list changes nothing.
    static std::unique_ptr<HostSteering> acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                 bool verbose);

    // Lets go of the CPUs; see above.
    ~HostSteering();
    HostSteering(const HostSteering&) = delete;
    HostSteering& operator=(const HostSteering&) = delete;

private:
    HostSteering(sys::CpuList cpus, sys::HostPaths paths, bool verbose)
        : cpus_(std::move(cpus)), paths_(std::move(paths)), verbose_(verbose) {}
    sys::CpuList cpus_;
    sys::HostPaths paths_;
    bool verbose_;
};

// Writes back every governor and interrupt affinity that steering in this
// process changed and still holds. Safe to call from any ordinary thread,
// also while other threads are stuck; never blocks for long.
void restore_host_steering() noexcept;

}  // namespace tavik
