// How a real-time pool lays out its chains before any thread starts: the
// order inside a chain, the RT CPU list (the program's, else the CPUs no
// other live run holds), the CPU of each chain (a node's `core`, else a
// rotation over the RT CPU list), the warning for each CPU that chains would
// share and the refusal, the warning for each CPU shared with other runs,
// and each chain's period.
//
// A CPU list and a `core` name positions in the CPUs the process had when it
// started (rt_cpu_request.hpp); ChainCore holds a position until
// resolve_chain_cores() turns it into the CPU it names.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/executors/other_runs.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/rt_cpu_request.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

using RtChain = std::vector<RegisteredNode>;

struct ChainCore {
    std::optional<size_t> cpu;  // a position, or the CPU it names once resolved
    bool named = false;  // from a node's core rather than the rotation
};

// Stable sort by ascending order key.
void sort_chain(RtChain& chain);

// The chain's name in messages: its first node's, "<empty>" for none.
std::string chain_name(const RtChain& chain);

// The RT CPU list (positions) a request gives the pool, from the CPUs other
// live runs hold: a named list as it stands; else the candidates whose CPU
// no other run holds, best first, at most `most`; else the candidate whose
// CPU the fewest other runs hold (the first of equals). `process` is the
// CPUs the positions are read against; a candidate past its end is passed
// over.
sys::CpuList chosen_cpus(const RtCpuRequest& request, const OtherRuns& others, const sys::CpuList& process);

// One core per chain, in chain order (chains sorted already).
std::vector<ChainCore> assign_chain_cores(const std::vector<RtChain>& chains, const sys::CpuList& rt_cpus);

// The cores with each position replaced by the CPU at that position of
// `process`: none past its end (such a chain cannot be pinned).
std::vector<ChainCore> resolve_chain_cores(const std::vector<ChainCore>& cores, const sys::CpuList& process);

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

// One warning for each CPU (of resolved `cores`) that chains of this pool
// share with the chains of other live runs, naming those runs (pid and
// scheduler name), why this pool is there and what to do about it.
std::vector<std::string> other_runs_warnings(const std::vector<RtChain>& chains, const std::vector<ChainCore>& cores,
                                             const OtherRuns& others, const RtCpuRequest& request);

// 1 / the chain's highest rate (rounded to the nanosecond), or `fallback`
// when no node has a positive rate.
std::chrono::nanoseconds chain_period(const RtChain& chain, std::chrono::nanoseconds fallback);

// TAVIK_RT_WAIT is exactly "spin".
bool rt_spin_requested();
// TAVIK_RT_ALLOW_CORE_SHARING is set, valid UTF-8, not empty, "0" or "false".
bool rt_core_sharing_allowed();

}  // namespace tavik
