// How a real-time pool lays out its chains before any thread starts: the
// order inside a chain, the CPU of each chain (a node's `core`, else a
// rotation over the RT CPU list), the warning for each CPU that chains would
// share and the refusal, and each chain's period.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/executors/registered_node.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

using RtChain = std::vector<RegisteredNode>;

struct ChainCore {
    std::optional<size_t> cpu;
    bool named = false;  // from a node's core rather than the rotation
};

// Stable sort by ascending order key.
void sort_chain(RtChain& chain);

// The chain's name in messages: its first node's, "<empty>" for none.
std::string chain_name(const RtChain& chain);

// One core per chain, in chain order (chains sorted already).
std::vector<ChainCore> assign_chain_cores(const std::vector<RtChain>& chains, const sys::CpuList& rt_cpus);

// The warning for a chain whose nodes name different cores, if it has any.
std::optional<std::string> mixed_core_warning(const RtChain& chain);

// Chains pinned to one CPU: a warning per shared CPU naming its chains (the
// first few, then a count), and the first such CPU that is refused (at least
// two of its chains named it, or spin mode) unless sharing is allowed.
struct CoreSharing {
    std::vector<std::string> warnings;
    std::optional<std::string> refusal;
};
CoreSharing check_core_sharing(const std::vector<RtChain>& chains, const std::vector<ChainCore>& cores, bool spin);

// 1 / the chain's highest rate (rounded to the nanosecond), or `fallback`
// when no node has a positive rate.
std::chrono::nanoseconds chain_period(const RtChain& chain, std::chrono::nanoseconds fallback);

// TAVIK_RT_WAIT is exactly "spin".
bool rt_spin_requested();
// TAVIK_RT_ALLOW_CORE_SHARING is set, valid UTF-8, not empty, "0" or "false".
bool rt_core_sharing_allowed();

}  // namespace tavik
