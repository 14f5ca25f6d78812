// Platform: what a scheduler found of the host it runs on and how it starts
// its executors - the real-time capabilities detected at its creation (none
// when detection was skipped), the real-time features that degraded when
// the configuration applied them, whether require_rt refused those, and the
// launchers of the executor threads (replaceable, for tests and tools).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/rt_cpu_request.hpp"
#include "scheduling/run/rt_feature_degradation.hpp"
#include "scheduling/run/runtime_capabilities.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

struct Platform {
    std::optional<RuntimeCapabilities> capabilities;
    std::vector<RtFeatureDegradation> rt_degradations;
    bool require_rt_failed = false;
    ExecutorLaunchers executor_launchers;

    // The CPUs the real-time executor's threads may go to, as positions in
    // `process` (the CPUs the process may use): the configured ones (named);
    // else, to choose from, the isolated CPUs the process may use (as many as
    // are free), else one of the CPUs after the first, the last first; none
    // (any CPU) without capabilities or on a single CPU.
    RtCpuRequest rt_executor_cpus(const std::optional<sys::CpuList>& configured,
                                  const sys::CpuList& process = sys::process_cpus()) const;
};

}  // namespace tavik
