/*
 * Runs the platform's CPU-pinning and SCHED_FIFO calls for the calling thread. Each success
 * becomes its report line and each failure a RuntimeError, with the kind chosen from the failure,
 * so the caller decides what to print.
 */
#include "scheduling/executors/thread_rt.hpp"

#include <fmt/format.h>

#include "sys/rt.hpp"

namespace tavik {

std::string RuntimeError::to_string() const {
    switch (kind) {
        case Kind::CpuAffinity: return "CPU affinity error: " + text;
        case Kind::MemoryLock: return "Memory lock error: " + text;
        case Kind::Scheduling: return "Scheduling error: " + text;
        case Kind::NotSupported: return "Not supported: " + text;
        case Kind::PermissionDenied: return "Permission denied: " + text;
    }
    // Reached only when kind holds a value outside the enumerators, and then the text comes back
    // with no prefix.
    return text;
}

Result<PinnedThread, RuntimeError> set_thread_affinity(const sys::CpuList& cpus) {
    // An empty request succeeds with no CPU and an empty line.
    if (cpus.empty()) return PinnedThread{};
    // Success needs both an ok result and a CPU inside it. An ok result with no CPU falls through
    // to the affinity error, which lists every requested CPU.
    if (auto pinned = sys::rt::pin_to_cores(cpus); pinned.ok() && *pinned) {
        return PinnedThread{*pinned, fmt::format("[RT] Pinned thread to core {}", **pinned)};
    }
    return err(RuntimeError{RuntimeError::Kind::CpuAffinity,
                            fmt::format("Failed to pin to cores {}", sys::format_cpu_list(cpus))});
}

RuntimeError classify_priority_error(std::string text) {
    // The checks are substring matches in this order. A text naming CAP_SYS_NICE, root or EPERM is
    // a permission error even when it also says "not supported", and any unmatched text is a
    // scheduling error.
    if (text.find("CAP_SYS_NICE") != std::string::npos || text.find("root") != std::string::npos ||
        text.find("EPERM") != std::string::npos) {
        return {RuntimeError::Kind::PermissionDenied, std::move(text)};
    }
    if (text.find("not supported") != std::string::npos) return {RuntimeError::Kind::NotSupported, std::move(text)};
    return {RuntimeError::Kind::Scheduling, std::move(text)};
}

Result<std::string, RuntimeError> set_realtime_priority(int32_t priority) {
    auto r = sys::rt::set_realtime_priority(priority);
    // The kind comes from the platform error's wording alone.
    if (!r.ok()) return err(classify_priority_error(r.error().to_string()));
    return fmt::format("[RT] Set RT priority {}", priority);
}

}  // namespace tavik
