#include "scheduling/run/platform.hpp"

namespace tavik {

RtCpuRequest Platform::rt_executor_cpus(const std::optional<sys::CpuList>& configured) const {
    if (configured) return RtCpuRequest{*configured, true, 0, {}};
    if (!capabilities) return {};
    const sys::CpuList& isolated = capabilities->cpus.isolated;
    if (!isolated.empty()) return RtCpuRequest{isolated, false, isolated.size(), {}};
    // The first CPU stays for the program's other threads and the host.
    RtCpuRequest request{{}, false, 1, {}};
    for (size_t cpu = capabilities->cpus.total; cpu-- > 1;) request.cpus.push_back(cpu);
    return request;
}

}  // namespace tavik
