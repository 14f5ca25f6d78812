#include "scheduling/executors/rt_chain_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "scheduling/executors/env_text.hpp"

namespace tavik {

namespace {

std::optional<size_t> first_core(const RtChain& chain) {
    for (const RegisteredNode& n : chain) {
        if (n.core) return n.core;
    }
    return std::nullopt;
}

}  // namespace

void sort_chain(RtChain& chain) {
    std::stable_sort(chain.begin(), chain.end(),
                     [](const RegisteredNode& a, const RegisteredNode& b) { return a.order < b.order; });
}

std::string chain_name(const RtChain& chain) { return chain.empty() ? "<empty>" : chain.front().node_name(); }

std::vector<ChainCore> assign_chain_cores(const std::vector<RtChain>& chains, const sys::CpuList& rt_cpus) {
    std::vector<ChainCore> cores;
    size_t cursor = 0;
    for (const RtChain& chain : chains) {
        ChainCore core;
        if (auto named = first_core(chain)) {
            core = {named, true};
        } else if (!rt_cpus.empty()) {
            core = {rt_cpus[cursor], false};
        }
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
    CoreSharing out;
    for (size_t i = 0; i < cores.size(); ++i) {
        for (size_t j = i + 1; j < cores.size(); ++j) {
            if (!cores[i].cpu || !cores[j].cpu || *cores[i].cpu != *cores[j].cpu) continue;
            const bool both_named = cores[i].named && cores[j].named;
            const char* reason = both_named ? "both chains name it with .core()"
                                            : "there are more RT chains than RT CPUs, so the round-robin wrapped";
            const char* fix = both_named ? "give them different .core() values, or merge them into one chain"
                                         : "widen the scheduler's RT CPU list, or reduce the number of RT chains";
            const std::string a = chain_name(chains[i]);
            const std::string b = chain_name(chains[j]);
            const size_t cpu = *cores[i].cpu;
            out.warnings.push_back(fmt::format(
                "[RT] WARNING: RT chains '{}' and '{}' are both pinned to CPU {} ({}). SCHED_FIFO does not "
                "time-slice between equal priorities, so each chain's tick is added in full to the other's "
                "worst-case wake latency{}. Fix: {}.",
                a, b, cpu, reason,
                spin ? ", and with TAVIK_RT_WAIT=spin the tick loop never yields at all, so the second chain will "
                       "not run and its watchdog will latch an emergency stop"
                     : "",
                fix));
            if ((both_named || spin) && !out.refusal) {
                out.refusal = fmt::format(
                    "RT chains '{}' and '{}' are both pinned to CPU {} ({}). Two SCHED_FIFO chains on one core "
                    "cannot both meet their deadlines. Fix: {}. To run this configuration anyway, set {}=1.",
                    a, b, cpu, reason, fix, "TAVIK_RT_ALLOW_CORE_SHARING");
            }
        }
    }
    return out;
}

std::chrono::nanoseconds chain_period(const RtChain& chain, std::chrono::nanoseconds fallback) {
    std::optional<double> highest;
    for (const RegisteredNode& n : chain) {
        if (n.rate_hz && (!highest || *n.rate_hz > *highest)) highest = n.rate_hz;
    }
    if (!highest || !(*highest > 0.0)) return fallback;
    const double ns = std::round(1e9 / *highest);
    if (!(ns < 9.2e18)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool rt_spin_requested() {
    auto v = env_text("TAVIK_RT_WAIT");
    return v && *v == "spin";
}

bool rt_core_sharing_allowed() {
    auto v = env_text("TAVIK_RT_ALLOW_CORE_SHARING");
    return v && !v->empty() && *v != "false" && *v != "0";
}

}  // namespace tavik
