#include "scheduling/executors/host_steering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "scheduling/executors/host_steering_account.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// The CPUs this process's steerings hold on one host tree.
struct Tree {
    sys::HostPaths paths;
    std::map<size_t, size_t> holders;  // CPU -> steerings of this process holding it
};

struct Process {
    // Timed: the forced exit must not wait for ever behind a stuck thread.
    std::timed_mutex mutex;
    pid_t pid = 0;
    std::vector<Tree> trees;
};

// Lives until the process ends: the exit paths read it.
Process& process() {
    static Process* p = new Process;
    return *p;
}

constexpr auto kLockWait = std::chrono::seconds(1);

// This process's holds; a forked child holds nothing its parent held.
Process& own_process() {
    Process& p = process();
    if (p.pid != ::getpid()) {
        p.trees.clear();
        p.pid = ::getpid();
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

// One change of the host's account: `hold` takes `cpus`, else lets go of them.
SteeringOutcome change_account(const sys::HostPaths& paths, const sys::CpuList& cpus, bool hold) {
    SteeringOutcome out;
    auto account = HostSteeringAccount::open(paths);
    if (!account) {
        out.error = account.error().to_string();
        return out;
    }
    const SteeringProcess me = this_steering_process();
    if (hold) {
        account->hold(me, cpus, steering_process_alive, out);
    } else {
        account->release(me, cpus, steering_process_alive, out);
    }
    return out;
}

void print_lines(const SteeringOutcome& out, bool verbose) {
    for (const std::string& line : steering_lines(out, verbose)) sys::print_line(line);
}

}  // namespace

std::unique_ptr<HostSteering> HostSteering::acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                    bool verbose) {
    sys::CpuList own = cpus;
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    if (own.empty()) return nullptr;
    Process& p = process();
    std::unique_lock lock(p.mutex, kLockWait);
    if (!lock.owns_lock()) {
        sys::print_line("[RT] Could not steer interrupts or governors: another thread holds the steering account");
        return nullptr;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { (void)std::atexit(restore_host_steering); });
    Tree& t = tree_of(own_process(), paths);
    sys::CpuList taken;
    for (size_t cpu : own) {
        if (t.holders[cpu] == 0) taken.push_back(cpu);
    }
    if (!taken.empty()) {
        const SteeringOutcome out = change_account(paths, taken, true);
        print_lines(out, verbose);
        if (out.error) {
            for (size_t cpu : taken) t.holders.erase(cpu);
            return nullptr;
        }
    }
    for (size_t cpu : own) t.holders[cpu] += 1;
    return std::unique_ptr<HostSteering>(new HostSteering(std::move(own), paths, verbose));
}

HostSteering::~HostSteering() {
    Process& p = process();
    std::unique_lock lock(p.mutex, kLockWait);
    if (!lock.owns_lock() || p.pid != ::getpid()) return;
    Tree& t = tree_of(p, paths_);
    sys::CpuList released;
    for (size_t cpu : cpus_) {
        auto it = t.holders.find(cpu);
        if (it == t.holders.end()) continue;  // already let go
        if (--it->second > 0) continue;
        t.holders.erase(it);
        released.push_back(cpu);
    }
    if (!released.empty()) print_lines(change_account(paths_, released, false), verbose_);
}

void restore_host_steering() noexcept {
    try {
        Process& p = process();
        std::unique_lock lock(p.mutex, kLockWait);
        if (!lock.owns_lock() || p.pid != ::getpid()) return;
        for (Tree& t : p.trees) {
            sys::CpuList held;
            for (const auto& [cpu, count] : t.holders) held.push_back(cpu);
            t.holders.clear();
            if (!held.empty()) (void)change_account(t.paths, held, false);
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
