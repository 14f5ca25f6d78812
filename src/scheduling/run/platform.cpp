#include "scheduling/run/platform.hpp"

namespace tavik {

std::vector<size_t> Platform::rt_executor_cpus(const std::optional<sys::CpuList>& configured) const {
    if (configured) return *configured;
    if (!capabilities) return {};
    if (!capabilities->cpus.isolated.empty()) return capabilities->cpus.isolated;
    if (capabilities->cpus.total >= 2) return {capabilities->cpus.total - 1};
    return {};
}

}  // namespace tavik
