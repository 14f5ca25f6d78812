/*
 * Lays out real-time chains before their threads start. sort_chain orders each chain by order key,
 * chosen_cpus picks RT CPU positions from a request and the CPUs other runs hold, and
 * assign_chain_cores gives each chain its first named core or the next position in rotation.
 * resolve_chain_cores then maps positions to CPUs of the process. check_core_sharing and
 * other_runs_warnings group chains by CPU in first-seen order and build warning text. chain_period
 * turns the highest node rate into a period, and two helpers read environment switches.
 */
#include "scheduling/executors/rt_chain_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/format.hpp"
#include "scheduling/executors/env_text.hpp"

namespace tavik {

namespace {

// Scans in chain order, so after sort_chain this is the core of the named node with the lowest
// order key; nullopt for an empty chain or one where no node names a core.
std::optional<size_t> first_core(const RtChain& chain) {
    for (const RegisteredNode& n : chain) {
        if (n.core) return n.core;
    }
    return std::nullopt;
}

// Chains a sharing message names before it only counts the rest.
constexpr size_t kNamedChains = 4;

// The first kNamedChains of `items` joined as a message lists them: "a",
// "a and b", "a, b and c", or "a, b, c, d" when more follow.
std::string joined(const std::vector<std::string>& items) {
    const size_t shown = std::min(items.size(), kNamedChains);
    std::string out;
    for (size_t i = 0; i < shown; ++i) {
        // Only when every item is shown does the last get " and ": with five items the four shown
        // are all comma-joined ("a, b, c, d"), and the caller appends " and 1 more".
        const char* sep = i == 0 ? "" : (i + 1 == shown && shown == items.size()) ? " and " : ", ";
        out += sep + items[i];
    }
    return out;
}

// The chains of `on_cpu` as a message names them: "RT chains 'a' and 'b'",
// or "10 RT chains ('a', 'b', 'c', 'd' and 6 more)".
std::string chains_named(const std::vector<RtChain>& chains, const std::vector<size_t>& on_cpu) {
    std::vector<std::string> names;
    for (size_t i : on_cpu) names.push_back(fmt::format("'{}'", chain_name(chains[i])));
    const size_t k = names.size();
    if (k == 1) return "RT chain " + names[0];
    if (k <= kNamedChains) return "RT chains " + joined(names);
    return fmt::format("{} RT chains ({} and {} more)", k, joined(names), k - kNamedChains);
}

// The chains pinned to one CPU, as a message's subject: "RT chains 'a' and
// 'b' are both", "RT chains 'a', 'b' and 'c' are all", or "10 RT chains
// ('a', 'b', 'c', 'd' and 6 more) are all".
std::string sharing_subject(const std::vector<RtChain>& chains, const std::vector<size_t>& on_cpu) {
    return chains_named(chains, on_cpu) + (on_cpu.size() == 2 ? " are both" : " are all");
}

// The runs holding a CPU as a message names them: "pid 12 (scheduler
// \"arm\")", or "pid 12" when its name is unknown; each run once.
std::string runs_named(const std::vector<RunHolder>& runs) {
    std::vector<std::string> names;
    for (const RunHolder& r : runs) {
        std::string name = r.scheduler.empty() ? fmt::format("pid {}", r.pid)
                                               : fmt::format("pid {} (scheduler {})", r.pid, debug_string(r.scheduler));
        // Duplicates are found on the formatted text, so one pid under two scheduler names is
        // listed twice.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    // Unlike chains_named there is no count prefix: six distinct runs read "a, b, c, d and 2
    // more".
    if (names.size() <= kNamedChains) return joined(names);
    return fmt::format("{} and {} more", joined(names), names.size() - kNamedChains);
}

}  // namespace

void sort_chain(RtChain& chain) {
    // Stable, so nodes with equal order keys keep their relative order, which first_core and
    // chain_name depend on.
    std::stable_sort(chain.begin(), chain.end(),
                     [](const RegisteredNode& a, const RegisteredNode& b) { return a.order < b.order; });
}

std::string chain_name(const RtChain& chain) { return chain.empty() ? "<empty>" : chain.front().node_name(); }

sys::CpuList chosen_cpus(const RtCpuRequest& request, const OtherRuns& others, const sys::CpuList& process) {
    // A named list is returned as is, even with positions past the end of process;
    // resolve_chain_cores later gives those no CPU.
    if (request.named) return request.cpus;
    // How many other runs hold the CPU at a position.
    auto holders = [&](size_t position) {
        auto it = others.find(process[position]);
        return it == others.end() ? size_t{0} : it->second.size();
    };
    sys::CpuList free;
    std::optional<size_t> least;
    for (size_t position : request.cpus) {
        if (position >= process.size()) continue;
        // Free positions are taken in request order until `most` is reached.
        if (holders(position) == 0 && free.size() < request.most) free.push_back(position);
        // Strict less-than keeps the first of equals: holders 2, 1, 1 at positions 0, 1, 2 give
        // least = 1.
        if (!least || holders(position) < holders(*least)) least = position;
    }
    // Empty when no candidate fits in process or most is 0; otherwise, with nothing free, the
    // single least-held position even though another run holds it.
    if (!free.empty() || !least || request.most == 0) return free;
    return {*least};
}

std::vector<ChainCore> resolve_chain_cores(const std::vector<ChainCore>& cores, const sys::CpuList& process) {
    std::vector<ChainCore> out;
    for (const ChainCore& core : cores) {
        ChainCore cpu{std::nullopt, core.named};
        // With process {4,5,6,7}, position 1 becomes CPU 5 and position 4 stays empty; named is
        // copied either way.
        if (core.cpu && *core.cpu < process.size()) cpu.cpu = process[*core.cpu];
        out.push_back(cpu);
    }
    return out;
}

std::vector<ChainCore> assign_chain_cores(const std::vector<RtChain>& chains, const sys::CpuList& rt_cpus) {
    std::vector<ChainCore> cores;
    size_t cursor = 0;
    for (const RtChain& chain : chains) {
        // With no named core and an empty rt_cpus the chain keeps no position and named false.
        ChainCore core;
        if (auto named = first_core(chain)) {
            core = {named, true};
        } else if (!rt_cpus.empty()) {
            core = {rt_cpus[cursor], false};
        }
        // The cursor advances for every chain, named ones included: with rt_cpus {0,1} and chains
        // A (core 3), B, C, B gets 1 and C gets 0.
        if (!rt_cpus.empty()) cursor = (cursor + 1) % rt_cpus.size();
        cores.push_back(core);
    }
    return cores;
}

std::optional<std::string> mixed_core_warning(const RtChain& chain) {
    const std::optional<size_t> first = first_core(chain);
    if (!first) return std::nullopt;
    for (const RegisteredNode& n : chain) {
        if (n.core && *n.core != *first) {
            return fmt::format(
                "[RT] WARNING: chain '{}' contains nodes pinned to different cores; the whole chain shares one "
                "thread, so CPU {} (the first named) wins and the others are ignored. Split them into separate "
                "chains to give them separate cores.",
                chain_name(chain), *first);
        }
    }
    return std::nullopt;
}

CoreSharing check_core_sharing(const std::vector<RtChain>& chains, const std::vector<ChainCore>& cores, bool spin) {
    // The chains of each CPU, the CPUs in the order their first chain comes.
    std::vector<std::pair<size_t, std::vector<size_t>>> by_cpu;
    // Pairs chains and cores by index up to the shorter list; chains without a CPU never count as
    // sharing.
    for (size_t i = 0; i < cores.size() && i < chains.size(); ++i) {
        if (!cores[i].cpu) continue;
        // A linear search in a vector keeps CPUs in the order of their first chain, which fixes
        // the order of warnings and which CPU gives the refusal.
        auto it = std::find_if(by_cpu.begin(), by_cpu.end(), [&](const auto& c) { return c.first == *cores[i].cpu; });
        if (it == by_cpu.end()) it = by_cpu.insert(by_cpu.end(), {*cores[i].cpu, {}});
        it->second.push_back(i);
    }
    CoreSharing out;
    for (const auto& [cpu, on_cpu] : by_cpu) {
        const size_t k = on_cpu.size();
        if (k < 2) continue;
        const size_t named = static_cast<size_t>(
            std::count_if(on_cpu.begin(), on_cpu.end(), [&](size_t i) { return cores[i].named; }));
        // Two chains that both name the CPU are a choice to undo; chains the
        // rotation put there are a CPU list too short.
        const bool by_name = named >= 2;
        // For two named chains out of three this reads "2 of them name it with .core()".
        const std::string reason = !by_name   ? "there are more RT chains than RT CPUs, so the round-robin wrapped"
                                   : k == 2   ? "both chains name it with .core()"
                                   : named == k ? "they all name it with .core()"
                                                : fmt::format("{} of them name it with .core()", named);
        const char* fix = by_name ? "give them different .core() values, or merge them into one chain"
                                  : "widen the scheduler's RT CPU list, or reduce the number of RT chains";
        const std::string subject = sharing_subject(chains, on_cpu);
        const char* spin_suffix =
            !spin    ? ""
            : k == 2 ? ", and with TAVIK_RT_WAIT=spin the tick loop never yields at all, so the second chain will "
                       "not run and its watchdog will latch an emergency stop"
                     : ", and with TAVIK_RT_WAIT=spin the tick loop never yields at all, so only one of them will "
                       "run and the others' watchdogs will latch an emergency stop";
        out.warnings.push_back(fmt::format(
            "[RT] WARNING: {} pinned to CPU {} ({}). SCHED_FIFO does not time-slice between equal priorities, so "
            "each chain's tick is added in full to the {} worst-case wake latency{}. Fix: {}.",
            subject, cpu, reason, k == 2 ? "other's" : "others'", spin_suffix, fix));
        // Every shared CPU gets a warning but only the first refused one gives the refusal text;
        // TAVIK_RT_ALLOW_CORE_SHARING is named here, not read.
        if ((by_name || spin) && !out.refusal) {
            out.refusal = fmt::format(
                "{} pinned to CPU {} ({}). {} Fix: {}. To run this configuration anyway, set {}=1.", subject, cpu,
                reason,
                k == 2 ? "Two SCHED_FIFO chains on one core cannot both meet their deadlines."
                       : "SCHED_FIFO chains sharing one core cannot all meet their deadlines.",
                fix, "TAVIK_RT_ALLOW_CORE_SHARING");
        }
    }
    return out;
}

std::vector<std::string> other_runs_warnings(const std::vector<RtChain>& chains, const std::vector<ChainCore>& cores,
                                             const OtherRuns& others, const RtCpuRequest& request) {
    // The chains of each CPU other runs hold, the CPUs in the order their
    // first chain comes.
    std::vector<std::pair<size_t, std::vector<size_t>>> by_cpu;
    for (size_t i = 0; i < cores.size() && i < chains.size(); ++i) {
        // Only CPUs that are keys of others are grouped, so others.at(cpu) below always finds its
        // entry.
        if (!cores[i].cpu || others.count(*cores[i].cpu) == 0) continue;
        auto it = std::find_if(by_cpu.begin(), by_cpu.end(), [&](const auto& c) { return c.first == *cores[i].cpu; });
        if (it == by_cpu.end()) it = by_cpu.insert(by_cpu.end(), {*cores[i].cpu, {}});
        it->second.push_back(i);
    }
    std::vector<std::string> out;
    for (const auto& [cpu, on_cpu] : by_cpu) {
        // One chain naming the CPU makes the reason .core() even if the rest came from the
        // rotation.
        const bool by_core = std::any_of(on_cpu.begin(), on_cpu.end(), [&](size_t i) { return cores[i].named; });
        const char* reason = by_core          ? ".core() names it"
                             : request.named ? "this program's RT CPU list names it"
                                             : "every CPU this run could take is held by another run";
        const char* fix = by_core || request.named
                              ? "give each program CPUs of its own (.core(), Scheduler(cores=...) or TAVIK_RT_CORES)"
                              : "give each program CPUs of its own (Scheduler(cores=...) or TAVIK_RT_CORES), or run "
                                "fewer real-time programs at once";
        out.push_back(fmt::format(
            "[RT] WARNING: {} of this program and the RT chains of {} are pinned to CPU {} ({}). SCHED_FIFO does not "
            "time-slice between equal priorities, so each program's tick is added in full to the other's worst-case "
            "wake latency. Fix: {}.",
            chains_named(chains, on_cpu), runs_named(others.at(cpu)), cpu, reason, fix));
    }
    return out;
}

std::chrono::nanoseconds chain_period(const RtChain& chain, std::chrono::nanoseconds fallback) {
    std::optional<double> highest;
    for (const RegisteredNode& n : chain) {
        if (n.rate_hz && (!highest || *n.rate_hz > *highest)) highest = n.rate_hz;
    }
    // The negated comparison sends zero, negative and NaN rates to fallback.
    if (!highest || !(*highest > 0.0)) return fallback;
    // 100 Hz gives round(1e9 / 100) = 10,000,000 ns; 3 Hz gives 333,333,333 ns.
    const double ns = std::round(1e9 / *highest);
    // Periods beyond what int64 nanoseconds hold, such as 1e19 ns from 1e-10 Hz, or infinity,
    // saturate to the maximum rather than overflowing the cast.
    if (!(ns < 9.2e18)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool rt_spin_requested() {
    auto v = env_text("TAVIK_RT_WAIT");
    // Unset or any other value gives false.
    return v && *v == "spin";
}

bool rt_core_sharing_allowed() {
    auto v = env_text("TAVIK_RT_ALLOW_CORE_SHARING");
    // "1", "yes" or "False" allow sharing; only unset, empty, "0" and lowercase "false" do not.
    return v && !v->empty() && *v != "false" && *v != "0";
}

}  // namespace tavik
