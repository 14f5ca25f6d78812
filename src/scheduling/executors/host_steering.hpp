// HostSteering: the machine-wide changes made for real-time chains (each
// chain CPU's governor set to "performance", every interrupt steered off the
// chain CPUs), kept so that the host is left as it was found.
//
// The host's one account (host_steering_account.hpp), shared by every process
// on the host, decides what is saved, changed and put back. Inside a process
// each CPU is counted per host tree: the process takes a CPU in the account
// when its first steering here holds it, and lets go of it when its last one
// does, so runs and chains of one process never undo each other's steering
// either. restore_host_steering() lets go of everything this process holds at
// once, for a process about to end without its runs' ends (the forced exit,
// the end of the process). A process killed outright keeps its holds in the
// account until the next change of it (or `tavik clean --shm`) finds it gone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

class HostSteering {
public:
    // Holds every CPU of `cpus` for this process, printing what it did (when
    // verbose) or could not do, as a chain's set-up does. An empty list, or an
    // account that cannot be used (then said on the console), changes nothing.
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

// Lets go of every CPU this process holds. Safe to call from any ordinary
// thread, also while other threads are stuck; never blocks for long.
void restore_host_steering() noexcept;

// Drops the holds of processes that ended without letting go on the host
// tree `paths` and puts back what nobody holds any more; the lines saying
// what was done (`tavik clean --shm`).
std::vector<std::string> settle_host_steering(const sys::HostPaths& paths);

}  // namespace tavik
