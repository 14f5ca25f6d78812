// HostSteeringAccount: the host's one account of governor and interrupt
// steering, shared by every process that steers the host (whatever its
// namespace), opened and locked for one change.
//
// Its rules:
// - a process holds CPUs; a CPU is held while some live process holds it;
// - the first holder of a CPU saves the CPU's governor and sets
//   "performance"; when no live process holds the CPU any more, the saved
//   governor is written back;
// - interrupts are steered off every CPU held; what each interrupt's
//   affinity held before the first change is saved once, and when no CPU is
//   held any more every saved affinity is written back;
// - a value someone else changed meanwhile (the file no longer holds what
//   steering wrote) is left as it is, and steering lets go of that file;
// - the holds of a process that ended without letting go (killed) are
//   dropped by the next change of the account (`settle`), which then puts
//   back what nobody holds any more;
// - each run behind a process's holds is listed with the CPUs its chains
//   hold and its scheduler's name (`claim`), so that a later run can choose
//   CPUs nobody holds and say who holds one it shares (`others`);
// - a host file whose write steering began is steering's own until it is
//   written again: a process killed inside a write to a file of an injected
//   tree leaves it empty, and the next change puts it back from the record.
//
// The lock is waited for as long as its holder goes on (host_steering_layout.hpp):
// a holder that has stalled is waited for no longer, and the lock is never
// taken from it, since its late writes could not be told from the waiter's.
//
// The records (host_steering_layout.hpp) are "<run>/tavik/host_steering" and
// "<run>/tavik/host_steering_runs" of the host tree: the real host's lie in
// /run/tavik, an injected tree's inside that tree. The directory and the
// files belong to the effective user (0700 and 0600) and are never reached
// through a symbolic link. An account whose runs record cannot be used still
// steers; it only knows no runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/executors/host_steering_layout.hpp"
#include "scheduling/executors/other_runs.hpp"
#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"
#include "sys/locking_fd.hpp"
#include "sys/mapping.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

// A process, told from a later one that reuses its pid by its start time.
struct SteeringProcess {
    pid_t pid = 0;
    uint64_t start_time = 0;
    // The low 16 bits of the inode number of the pid namespace its pid lives
    // in, when known: the pid means that process only there.
    std::optional<uint16_t> pid_namespace;
};

// This process.
SteeringProcess this_steering_process();
// Whether `p` still runs (the same pid and start time, not a zombie). A
// process of another pid namespace than this one's cannot be judged from
// here: it counts as running, and its holds stay.
bool steering_process_alive(const SteeringProcess& p);

using SteeringAlive = std::function<bool(const SteeringProcess&)>;

// How long an opening of the account waits at most, however its holders go on.
inline constexpr std::chrono::seconds kLongestAccountWait{30};

// A governor set or put back.
struct GovernorChange {
    size_t cpu = 0;
    std::string governor;              // what was written (or was to be), trimmed
    bool put_back = false;             // false: set to "performance"
    std::optional<std::string> error;  // why the write failed
};

// What the changes of an account did to the host, in order.
struct SteeringOutcome {
    std::optional<std::string> error;  // why the account could not be used
    size_t dropped = 0;                // holds of ended processes dropped
    std::vector<GovernorChange> governors;
    size_t irqs_moved = 0;  // interrupts the last steering wrote to keep them off `steered_off`
    sys::CpuList steered_off;
    std::optional<std::string> irq_error;  // why interrupts could not be steered
    size_t irqs_restored = 0;
    size_t irqs_unrestored = 0;  // saved affinities that could not be written back
};

class HostSteeringAccount {
public:
    // Opens the record of the host tree `paths` (made when missing, if
    // `make`; else a missing one is an ENOENT error) and takes its lock,
    // waiting while other processes holding it go on, `longest` at most; a
    // holder that has stalled, or the limit, ends the wait with an
    // EWOULDBLOCK error that names the holder.
    [[nodiscard]] static sys::SysResult<HostSteeringAccount> open(const sys::HostPaths& paths, bool make = true,
                                                                  std::chrono::seconds longest = kLongestAccountWait);

    HostSteeringAccount(HostSteeringAccount&&) noexcept = default;
    HostSteeringAccount& operator=(HostSteeringAccount&&) = delete;
    ~HostSteeringAccount();  // names no holder, unmaps, then unlocks by closing

    // Drops the holds of processes `alive` says have ended and puts back what
    // no live process holds any more.
    void settle(const SteeringAlive& alive, SteeringOutcome& out);
    // `me` takes `cpus` (after settling): the CPUs nobody held get
    // "performance", and interrupts are steered off every CPU held.
    void hold(const SteeringProcess& me, const sys::CpuList& cpus, const SteeringAlive& alive,
              SteeringOutcome& out);
    // `me` lets go of `cpus` (after settling): what nobody holds any more is
    // put back, and interrupts are steered off the CPUs still held.
    void release(const SteeringProcess& me, const sys::CpuList& cpus, const SteeringAlive& alive,
                 SteeringOutcome& out);

    // The CPUs some process holds, ascending.
    sys::CpuList held() const;

    // Who holds each CPU held, leaving out `me` but not `me`'s listed runs
    // (another scheduler of the same program): every run listed for a
    // holder, or the holder alone when none is listed for that CPU.
    OtherRuns others(const SteeringProcess& me) const;
    // Lists run `serial` of `me` with the CPUs its chains hold and its
    // scheduler's name (cut to fit at a character boundary); nothing when
    // the list is full.
    void claim(const SteeringProcess& me, uint64_t serial, const sys::CpuList& cpus, std::string_view scheduler);
    // Takes run `serial` of `me` off the list, or every run of `me` when none.
    void unclaim(const SteeringProcess& me, std::optional<uint64_t> serial);

private:
    HostSteeringAccount(sys::HostPaths paths, sys::LockingFd fd, sys::Mapping map, sys::Mapping runs)
        : paths_(std::move(paths)), fd_(std::move(fd)), map_(std::move(map)), runs_(std::move(runs)) {}
    steering_layout::Record& record() const { return *reinterpret_cast<steering_layout::Record*>(map_.data()); }
    // Null when the runs record could not be used.
    steering_layout::RunsRecord* runs() const {
        return runs_.valid() ? reinterpret_cast<steering_layout::RunsRecord*>(runs_.data()) : nullptr;
    }

    // The process of a listed run, with the pid namespace its holds name
    // (a run names none), when they name one.
    SteeringProcess holder_process(uint32_t pid, uint64_t start_time) const;
    // Names this process as the lock's holder, as it takes it.
    void name_holder();
    // One step of a change, seen by the processes waiting for the lock.
    void step();
    void put_back_governor(size_t cpu, SteeringOutcome& out);
    void take_governor(size_t cpu, SteeringOutcome& out);
    // Steers every interrupt off the CPUs held, or puts every saved affinity
    // back when none is held.
    void steer(SteeringOutcome& out);
    void restore_irqs(SteeringOutcome& out);

    sys::HostPaths paths_;
    sys::LockingFd fd_;  // holds the lock; declared before the mappings, so unmapped first
    sys::Mapping map_;
    sys::Mapping runs_;
};

// The console lines of an outcome, as a chain's set-up prints them: failures
// to set or put back a governor always, the rest when `verbose`.
std::vector<std::string> steering_lines(const SteeringOutcome& out, bool verbose);

}  // namespace tavik
