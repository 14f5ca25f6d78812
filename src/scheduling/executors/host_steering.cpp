#include "scheduling/executors/host_steering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    // What ended steerings let go of here while the account could not be had
    // (another process held it and had stalled): still this process's in the
    // account, and let go of at its next change here or as the process ends.
    sys::CpuList unreleased;
    std::vector<uint64_t> unlisted;  // those steerings' numbers in the list of runs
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

    // Held only by a thread that holds a tree's account, for one change of
    // it; timed: the exit paths must not wait for ever behind a thread stuck
    // in a write.
    std::timed_mutex mutex;
    // The process whose holds `trees` are (sys::process_token); read before
    // the mutex is taken, so that a fork() child never waits for the account
    // over holds it does not have.
    std::atomic<uint64_t> owner{0};
    std::vector<Tree> trees;
    uint64_t runs = 0;  // steerings started in this process: the last one's number
};

// Lives until the process ends: the exit paths read it.
Process& process() {
    static constinit sys::ProcessWide<Process> p;
    return p.get();
}

constexpr auto kMutexWait = std::chrono::seconds(5);
// A run's start and end wait this long at most for the account, however its
// holders go on: a run whose start a signal reaches shuts its nodes down well
// within the 6 s after Ctrl+C or SIGTERM that its forced exit waits, and a
// run's end lets go only after its nodes' shutdown. What an end could not let
// go of then is let go of by the next change here or the process's end, which
// wait for as long as the holders go on.
constexpr auto kRunWait = std::chrono::seconds(4);

// This process's holds (under the mutex); a forked child holds nothing its
// parent held.
Process& own_process() {
    Process& p = process();
    if (p.owner.load(std::memory_order_relaxed) != sys::process_token()) {
        p.trees.clear();
        p.owner.store(sys::process_token(), std::memory_order_relaxed);
    }
    return p;
}

// Whether this process holds anything at all (a fork() child holds nothing).
bool holds_here(const Process& p) { return p.owner.load(std::memory_order_relaxed) == sys::process_token(); }

Tree& tree_of(Process& p, const sys::HostPaths& paths) {
    for (Tree& t : p.trees) {
        if (t.paths.proc == paths.proc && t.paths.sys == paths.sys && t.paths.run == paths.run) return t;
    }
    p.trees.push_back(Tree{paths, {}, {}, {}});
    return p.trees.back();
}

sys::CpuList sorted_unique(sys::CpuList cpus) {
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// Lets go of `cpus` and of the runs `serials` (every run of this process
// when none), and of what earlier ends left to `t`, in `account`; then drops
// the holds of processes that ended meanwhile (one that stalled this change
// may have ended since it began). The lines saying what it did, the line
// naming what earlier ends had left first when there was any.
std::vector<std::string> let_go(HostSteeringAccount& account, Tree& t, const sys::CpuList& cpus,
                                const std::optional<std::vector<uint64_t>>& serials, bool verbose) {
    std::vector<std::string> lines;
    SteeringOutcome out;
    if (!t.unreleased.empty()) {
        lines.push_back(fmt::format("[RT] Let go of the steering of CPU(s) {}, which an earlier end could not",
                                    sys::format_cpu_list(t.unreleased)));
        verbose = true;  // what became of them, after a line that said they stayed
    }
    const SteeringProcess me = this_steering_process();
    if (!serials) {
        account.unclaim(me, std::nullopt);
    } else {
        for (uint64_t serial : *serials) account.unclaim(me, serial);
        for (uint64_t serial : t.unlisted) account.unclaim(me, serial);
    }
    t.unlisted.clear();
    sys::CpuList going = cpus;
    for (size_t cpu : t.unreleased) {
        if (t.holders.count(cpu) == 0) going.push_back(cpu);
    }
    t.unreleased.clear();
    going = sorted_unique(std::move(going));
    if (!going.empty()) account.release(me, going, steering_process_alive, out);
    account.settle(steering_process_alive, out);
    for (std::string& line : steering_lines(out, verbose)) lines.push_back(std::move(line));
    return lines;
}

// What an end that could not let go of `cpus` says.
std::string left_steered_line(const sys::CpuList& cpus, const std::string& why, bool retried) {
    return fmt::format("[RT] Could not put back the steering of CPU(s) {}: {}; their governors and the interrupts "
                       "kept off them stay as the runs set them until {}",
                       sys::format_cpu_list(cpus), why,
                       retried ? "the next run with pinned real-time chains or `tavik clean --shm` puts them back"
                               : "this program lets go of them at its next run with pinned real-time chains or as "
                                 "it ends, or, once it has ended, the next such run or `tavik clean --shm` puts "
                                 "them back");
}

}  // namespace

SteeringStart HostSteering::start(const SteeringPlan& plan, std::string_view scheduler, const sys::HostPaths& paths,
                                  bool verbose) {
    SteeringStart started;
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { (void)std::atexit(restore_host_steering); });
    // The account first: a thread waiting for it holds nothing of this
    // process's, so the exit paths never wait behind it.
    SteeringOutcome change;
    auto account = HostSteeringAccount::open(paths, true, kRunWait);
    if (!account) {
        if (!plan({}).empty()) {
            change.error = account.error().to_string();
            started.lines = steering_lines(change, verbose);
        }
        return started;
    }
    Process& p = process();
    std::unique_lock lock(p.mutex, kMutexWait);
    if (!lock.owns_lock()) {
        if (!plan({}).empty()) {
            started.lines.emplace_back(
                "[RT] Could not steer interrupts or governors: another thread holds the steering account");
        }
        return started;
    }
    Tree& t = tree_of(own_process(), paths);
    const SteeringProcess me = this_steering_process();
    account->settle(steering_process_alive, change);
    // What an earlier end of a run here had to leave goes first.
    if (!t.unreleased.empty() || !t.unlisted.empty()) {
        started.lines = let_go(*account, t, {}, std::vector<uint64_t>{}, verbose);
    }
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
        // Processes that ended while this change went on.
        account->settle(steering_process_alive, change);
    }
    for (std::string& line : steering_lines(change, verbose)) started.lines.push_back(std::move(line));
    return started;
}

std::unique_ptr<HostSteering> HostSteering::acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                    bool verbose) {
    if (cpus.empty()) return nullptr;
    SteeringStart started = start([&](const OtherRuns&) { return cpus; }, {}, paths, verbose);
    sys::print_lines(started.lines);
    return std::move(started.steering);
}

HostSteering::~HostSteering() {
    Process& p = process();
    if (!holds_here(p)) return;  // a fork() child's copy: its parent's
    auto account = HostSteeringAccount::open(paths_, true, kRunWait);
    std::unique_lock lock(p.mutex, kMutexWait);
    if (!lock.owns_lock() || !holds_here(p)) return;
    Tree& t = tree_of(p, paths_);
    sys::CpuList released;
    for (size_t cpu : cpus_) {
        auto it = t.holders.find(cpu);
        if (it == t.holders.end()) continue;  // already let go
        if (--it->second > 0) continue;
        t.holders.erase(it);
        released.push_back(cpu);
    }
    if (!account) {
        // Left to this process's next change of the account, or its end;
        // once it has ended, to the next change of any process.
        t.unlisted.push_back(serial_);
        if (released.empty()) return;
        t.unreleased = sorted_unique([&] {
            sys::CpuList all = t.unreleased;
            all.insert(all.end(), released.begin(), released.end());
            return all;
        }());
        sys::print_line(left_steered_line(released, account.error().to_string(), false));
        return;
    }
    sys::print_lines(let_go(*account, t, released, std::vector<uint64_t>{serial_}, verbose_));
}

void restore_host_steering() noexcept {
    try {
        Process& p = process();
        if (!holds_here(p)) return;
        std::vector<sys::HostPaths> trees;
        {
            std::unique_lock lock(p.mutex, kMutexWait);
            if (!lock.owns_lock()) {
                sys::print_line("[RT] Could not put back the steering of this program's CPUs: another of its threads "
                                "kept the steering account; the next run with pinned real-time chains or `tavik "
                                "clean --shm` puts it back");
                return;
            }
            if (!holds_here(p)) return;
            for (const Tree& t : p.trees) {
                if (!t.holders.empty() || !t.unreleased.empty() || !t.unlisted.empty()) trees.push_back(t.paths);
            }
        }
        for (const sys::HostPaths& paths : trees) {
            auto account = HostSteeringAccount::open(paths);
            std::unique_lock lock(p.mutex, kMutexWait);
            if (!lock.owns_lock()) return;
            Tree& t = tree_of(p, paths);
            sys::CpuList held = t.unreleased;
            for (const auto& [cpu, count] : t.holders) held.push_back(cpu);
            held = sorted_unique(std::move(held));
            if (!account) {
                if (!held.empty()) sys::print_line(left_steered_line(held, account.error().to_string(), true));
                continue;
            }
            sys::CpuList holding;
            for (const auto& [cpu, count] : t.holders) holding.push_back(cpu);
            t.holders.clear();
            // Silent, but for what earlier ends had left, which a line said stayed.
            const bool earlier = !t.unreleased.empty();
            const std::vector<std::string> lines = let_go(*account, t, holding, std::nullopt, false);
            if (earlier) sys::print_lines(lines);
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
        return {fmt::format("[RT] Could not put back what ended runs left steered: {}{}", account.error().to_string(),
                            code == EWOULDBLOCK ? "; `tavik clean --shm` puts it back once that process goes on or ends"
                                                : "")};
    }
    account->settle(steering_process_alive, out);
    return steering_lines(out, true);
}

}  // namespace tavik
