#include "scheduling/executors/host_steering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "scheduling/executors/host_steering_account.hpp"
#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// The CPUs this process's steerings hold on one host tree.
struct Tree {
    sys::HostPaths paths;
    std::map<size_t, size_t> holders;  // CPU -> steerings of this process holding it
};

// A thread that held the mutex at a fork() is not in the child, which holds
// nothing its parent held: the child makes the mutex and the holds anew
// (what the parent's thread was changing is the parent's).
struct Process final : sys::ForkHook {
    Process() { join_forks(); }
    void in_child() noexcept override {
        new (&mutex) std::timed_mutex;
        new (&trees) std::vector<Tree>();
    }

    // Timed: the forced exit must not wait for ever behind a stuck thread.
    std::timed_mutex mutex;
    uint64_t owner = 0;  // the process whose holds `trees` are (sys::process_token)
    std::vector<Tree> trees;
    uint64_t runs = 0;  // steerings started in this process: the last one's number
};

// Lives until the process ends: the exit paths read it.
Process& process() {
    static constinit sys::ProcessWide<Process> p;
    return p.get();
}

constexpr auto kLockWait = std::chrono::seconds(1);

// This process's holds; a forked child holds nothing its parent held.
Process& own_process() {
    Process& p = process();
    if (p.owner != sys::process_token()) {
        p.trees.clear();
        p.owner = sys::process_token();
    }
    return p;
}

Tree& tree_of(Process& p, const sys::HostPaths& paths) {
    for (Tree& t : p.trees) {
        if (t.paths.proc == paths.proc && t.paths.sys == paths.sys && t.paths.run == paths.run) return t;
    }
    p.trees.push_back(Tree{paths, {}});
    return p.trees.back();
}

// Lets go of `cpus` (of the run `serial`, or of every run of this process
// when none) in the account of `paths`; what that did.
SteeringOutcome let_go(const sys::HostPaths& paths, const sys::CpuList& cpus, std::optional<uint64_t> serial) {
    SteeringOutcome out;
    auto account = HostSteeringAccount::open(paths);
    if (!account) {
        if (!cpus.empty()) out.error = account.error().to_string();
        return out;
    }
    const SteeringProcess me = this_steering_process();
    account->unclaim(me, serial);
    if (!cpus.empty()) account->release(me, cpus, steering_process_alive, out);
    return out;
}

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) sys::print_line(line);
}

sys::CpuList sorted_unique(sys::CpuList cpus) {
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

}  // namespace

SteeringStart HostSteering::start(const SteeringPlan& plan, std::string_view scheduler, const sys::HostPaths& paths,
                                  bool verbose) {
    SteeringStart started;
    Process& p = process();
    std::unique_lock lock(p.mutex, kLockWait);
    if (!lock.owns_lock()) {
        if (!plan({}).empty()) {
            started.lines.emplace_back(
                "[RT] Could not steer interrupts or governors: another thread holds the steering account");
        }
        return started;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { (void)std::atexit(restore_host_steering); });
    Tree& t = tree_of(own_process(), paths);
    SteeringOutcome change;
    auto account = HostSteeringAccount::open(paths);
    if (!account) {
        if (!plan({}).empty()) {
            change.error = account.error().to_string();
            started.lines = steering_lines(change, verbose);
        }
        return started;
    }
    const SteeringProcess me = this_steering_process();
    account->settle(steering_process_alive, change);
    const sys::CpuList own = sorted_unique(plan(account->others(me)));
    if (!own.empty()) {
        sys::CpuList taken;
        for (size_t cpu : own) {
            if (t.holders.count(cpu) == 0) taken.push_back(cpu);
        }
        if (!taken.empty()) account->hold(me, taken, steering_process_alive, change);
        if (!change.error) {
            p.runs += 1;
            account->claim(me, p.runs, own, scheduler);
            for (size_t cpu : own) t.holders[cpu] += 1;
            started.steering.reset(new HostSteering(own, paths, verbose, p.runs));
        }
    }
    started.lines = steering_lines(change, verbose);
    return started;
}

std::unique_ptr<HostSteering> HostSteering::acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                    bool verbose) {
    if (cpus.empty()) return nullptr;
    SteeringStart started = start([&](const OtherRuns&) { return cpus; }, {}, paths, verbose);
    print_lines(started.lines);
    return std::move(started.steering);
}

HostSteering::~HostSteering() {
    Process& p = process();
    std::unique_lock lock(p.mutex, kLockWait);
    if (!lock.owns_lock() || p.owner != sys::process_token()) return;
    Tree& t = tree_of(p, paths_);
    sys::CpuList released;
    for (size_t cpu : cpus_) {
        auto it = t.holders.find(cpu);
        if (it == t.holders.end()) continue;  // already let go
        if (--it->second > 0) continue;
        t.holders.erase(it);
        released.push_back(cpu);
    }
    print_lines(steering_lines(let_go(paths_, released, serial_), verbose_));
}

void restore_host_steering() noexcept {
    try {
        Process& p = process();
        std::unique_lock lock(p.mutex, kLockWait);
        if (!lock.owns_lock() || p.owner != sys::process_token()) return;
        for (Tree& t : p.trees) {
            sys::CpuList held;
            for (const auto& [cpu, count] : t.holders) held.push_back(cpu);
            t.holders.clear();
            if (!held.empty()) (void)let_go(t.paths, held, std::nullopt);
        }
    } catch (...) {
    }
}

std::vector<std::string> settle_host_steering(const sys::HostPaths& paths) {
    SteeringOutcome out;
    // A host never steered has no record, and another user's is not ours.
    auto account = HostSteeringAccount::open(paths, false);
    if (!account) {
        const int code = account.error().code();
        if (code == ENOENT || code == EACCES) return {};
        out.error = account.error().to_string();
    } else {
        account->settle(steering_process_alive, out);
    }
    return steering_lines(out, true);
}

}  // namespace tavik
