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
//
// Each steering is one run's: the account lists it with its CPUs and its
// scheduler's name while it lives, and a run chooses its CPUs (the plan)
// under the account's lock, from what the other runs hold, so that two runs
// starting at once never both take a CPU they believe free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/executors/other_runs.hpp"
#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

// Chooses the CPUs (CPU numbers) a run holds from those other live runs
// hold; an empty list holds nothing. Called once, also when the account
// cannot be used (then with no other runs).
using SteeringPlan = std::function<sys::CpuList(const OtherRuns&)>;

class HostSteering;

// A steering that started: itself (none when it holds nothing) and the
// console lines saying what the change did or could not do.
struct SteeringStart {
    std::unique_ptr<HostSteering> steering;
    std::vector<std::string> lines;
};

class HostSteering {
public:
    // Opens the account, lets `plan` choose from what the other runs hold
    // and holds what it chose for this process, as the run of `scheduler`.
    // The lines are those a chain's set-up prints (the informational ones
    // when verbose). An account that cannot be used changes nothing (and
    // says so when the plan chose CPUs).
    static SteeringStart start(const SteeringPlan& plan, std::string_view scheduler, const sys::HostPaths& paths,
                               bool verbose);

    // Holds every CPU of `cpus` for this process, as a run without a name,
    // printing the lines of start().
    static std::unique_ptr<HostSteering> acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                 bool verbose);

    // Lets go of the CPUs; see above.
    ~HostSteering();
    HostSteering(const HostSteering&) = delete;
    HostSteering& operator=(const HostSteering&) = delete;

private:
    HostSteering(sys::CpuList cpus, sys::HostPaths paths, bool verbose, uint64_t serial)
        : cpus_(std::move(cpus)), paths_(std::move(paths)), verbose_(verbose), serial_(serial) {}
    sys::CpuList cpus_;
    sys::HostPaths paths_;
    bool verbose_;
    uint64_t serial_;  // this run's number in the account's list of runs
};

// Lets go of every CPU this process holds. Safe to call from any ordinary
// thread, also while other threads are stuck; never blocks for long.
void restore_host_steering() noexcept;

// Drops the holds of processes that ended without letting go on the host
// tree `paths` and puts back what nobody holds any more; the lines saying
// what was done (`tavik clean --shm`).
std::vector<std::string> settle_host_steering(const sys::HostPaths& paths);

}  // namespace tavik
