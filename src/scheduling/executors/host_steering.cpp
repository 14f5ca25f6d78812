#include "scheduling/executors/host_steering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "sys/rt.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using sys::rt::FileText;

// What steering holds and changed on one /proc and /sys tree.
struct Tree {
    sys::HostPaths paths;
    std::map<size_t, size_t> holders;     // CPU -> steerings holding it
    std::map<size_t, FileText> governors;  // CPU -> its governor before the change
    std::vector<FileText> irqs;            // each interrupt's affinity before the first change
};

struct Account {
    // Timed: the forced exit must not wait for ever behind a stuck thread.
    std::timed_mutex mutex;
    pid_t pid = 0;
    std::vector<Tree> trees;
};

// Lives until the process ends: the exit paths read it.
Account& account() {
    static Account* a = new Account;
    return *a;
}

constexpr auto kLockWait = std::chrono::seconds(1);

// The account of this process; a forked child owns nothing its parent changed.
Account& own_account() {
    Account& a = account();
    if (a.pid != ::getpid()) {
        a.trees.clear();
        a.pid = ::getpid();
    }
    return a;
}

Tree& tree_of(Account& a, const sys::HostPaths& paths) {
    for (Tree& t : a.trees) {
        if (t.paths.proc == paths.proc && t.paths.sys == paths.sys) return t;
    }
    a.trees.push_back(Tree{paths, {}, {}, {}});
    return a.trees.back();
}

sys::CpuList held_cpus(const Tree& t) {
    sys::CpuList cpus;
    for (const auto& [cpu, count] : t.holders) cpus.push_back(cpu);
    return cpus;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// Steers interrupts off every CPU the tree's holders hold, saving what each
// rewritten file held before the first change.
void steer_irqs(Tree& t, bool verbose) {
    const sys::CpuList cpus = held_cpus(t);
    std::vector<FileText> previous;
    auto moved = sys::rt::move_irqs_off_cpus(cpus, t.paths, &previous);
    for (FileText& p : previous) {
        const bool known = std::any_of(t.irqs.begin(), t.irqs.end(), [&](const FileText& s) { return s.path == p.path; });
        if (!known) t.irqs.push_back(std::move(p));
    }
    if (!moved) {
        if (verbose) sys::print_line(fmt::format("[RT] Could not move IRQs: {}", moved.error().to_string()));
    } else if (*moved > 0 && verbose) {
        sys::print_line(fmt::format("[RT] Moved {} IRQs off core(s) {}", *moved, sys::format_cpu_list(cpus)));
    }
}

// Writes every saved interrupt affinity back; how many could not be.
size_t restore_irqs(Tree& t) {
    size_t failed = 0;
    for (const FileText& saved : t.irqs) {
        if (!sys::rt::rewrite_file(saved)) ++failed;
    }
    t.irqs.clear();
    return failed;
}

void restore_governor(Tree& t, size_t cpu, bool verbose) {
    auto it = t.governors.find(cpu);
    if (it == t.governors.end()) return;
    if (auto put = sys::rt::rewrite_file(it->second); !put) {
        sys::print_line(fmt::format("[RT] Could not restore CPU {} governor '{}': {}", cpu, trimmed(it->second.text),
                                    put.error().to_string()));
    } else if (verbose) {
        sys::print_line(fmt::format("[RT] CPU {} governor → {}", cpu, trimmed(it->second.text)));
    }
    t.governors.erase(it);
}

}  // namespace

std::unique_ptr<HostSteering> HostSteering::acquire(const sys::CpuList& cpus, const sys::HostPaths& paths,
                                                    bool verbose) {
    sys::CpuList own = cpus;
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    if (own.empty()) return nullptr;
    Account& a = account();
    std::unique_lock lock(a.mutex, kLockWait);
    if (!lock.owns_lock()) {
        sys::print_line("[RT] Could not steer interrupts or governors: another thread holds the steering account");
        return nullptr;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { (void)std::atexit(restore_host_steering); });
    Tree& t = tree_of(own_account(), paths);
    for (size_t cpu : own) {
        if (t.holders[cpu]++ > 0) continue;  // already set by another holder
        std::optional<FileText> before = sys::rt::read_cpu_governor(cpu, paths);
        if (auto gov = sys::rt::set_cpu_governor(cpu, "performance", paths); !gov) {
            sys::print_line(
                fmt::format("[RT] Could not set CPU {} governor: {} (continuing)", cpu, gov.error().to_string()));
            continue;
        }
        if (before) t.governors.emplace(cpu, std::move(*before));
        if (verbose) sys::print_line(fmt::format("[RT] CPU {} governor → performance", cpu));
    }
    steer_irqs(t, verbose);
    return std::unique_ptr<HostSteering>(new HostSteering(std::move(own), paths, verbose));
}

HostSteering::~HostSteering() {
    Account& a = account();
    std::unique_lock lock(a.mutex, kLockWait);
    if (!lock.owns_lock() || a.pid != ::getpid()) return;
    Tree& t = tree_of(a, paths_);
    for (size_t cpu : cpus_) {
        auto it = t.holders.find(cpu);
        if (it == t.holders.end()) continue;  // already put back
        if (--it->second > 0) continue;
        t.holders.erase(it);
        restore_governor(t, cpu, verbose_);
    }
    if (!t.holders.empty()) {
        steer_irqs(t, verbose_);
        return;
    }
    const size_t saved = t.irqs.size();
    const size_t failed = restore_irqs(t);
    if (failed > 0) {
        sys::print_line(fmt::format("[RT] Could not restore {} of {} IRQ affinities", failed, saved));
    } else if (saved > 0 && verbose_) {
        sys::print_line(fmt::format("[RT] Restored {} IRQ affinities", saved));
    }
}

void restore_host_steering() noexcept {
    try {
        Account& a = account();
        std::unique_lock lock(a.mutex, kLockWait);
        if (!lock.owns_lock() || a.pid != ::getpid()) return;
        for (Tree& t : a.trees) {
            for (const auto& [cpu, saved] : t.governors) (void)sys::rt::rewrite_file(saved);
            t.governors.clear();
            (void)restore_irqs(t);
            t.holders.clear();
        }
    } catch (...) {
    }
}

}  // namespace tavik
