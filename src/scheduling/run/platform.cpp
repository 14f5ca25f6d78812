#include "scheduling/run/platform.hpp"

#include <algorithm>

namespace tavik {

RtCpuRequest Platform::rt_executor_cpus(const std::optional<sys::CpuList>& configured,
                                        const sys::CpuList& process) const {
    if (configured) return RtCpuRequest{*configured, true, 0, {}};
    if (!capabilities) return {};
    // The host numbers its isolated CPUs; the request names positions.
    sys::CpuList isolated;
    for (size_t cpu : capabilities->cpus.isolated) {
        const auto at = std::find(process.begin(), process.end(), cpu);
        if (at != process.end()) isolated.push_back(static_cast<size_t>(at - process.begin()));
    }
    if (!isolated.empty()) return RtCpuRequest{isolated, false, isolated.size(), {}};
    // The first CPU stays for the program's other threads and the host.
    RtCpuRequest request{{}, false, 1, {}};
    for (size_t cpu = capabilities->cpus.total; cpu-- > 1;) request.cpus.push_back(cpu);
    return request;
}

}  // namespace tavik
