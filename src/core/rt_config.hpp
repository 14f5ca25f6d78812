// RtConfig: one request for real-time treatment of the calling thread (CPU
// pinning, SCHED_FIFO priority, memory locking), carried out step by step by
// apply(), which never fails: whatever the kernel or the permissions refuse is
// recorded as an RtDegradation (and, with `warnings`, announced on standard
// error) and the remaining steps still run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

enum class RtScheduler { Normal, Fifo };
std::string_view to_string(RtScheduler s);

struct RtDegradation {
    struct MemoryLockUnavailable { std::string text; bool operator==(const MemoryLockUnavailable&) const = default; };
    struct PriorityClamped {
        int32_t requested;
        int32_t actual;
        bool operator==(const PriorityClamped&) const = default;
    };
    struct SchedulerDegraded { std::string text; bool operator==(const SchedulerDegraded&) const = default; };
    struct AffinityUnavailable { std::string text; bool operator==(const AffinityUnavailable&) const = default; };
    struct NoPreemptRt { bool operator==(const NoPreemptRt&) const = default; };

    std::variant<MemoryLockUnavailable, PriorityClamped, SchedulerDegraded, AffinityUnavailable, NoPreemptRt> v;

    bool operator==(const RtDegradation&) const = default;
    // NoPreemptRt, SchedulerDegraded("..."), PriorityClamped { requested: 120, actual: 99 }.
    std::string to_string() const;
};

// Applied (no degradation) or Degraded with the degradations in the order
// they were recorded.
class RtApplyResult {
public:
    explicit RtApplyResult(std::vector<RtDegradation> degradations) : degradations_(std::move(degradations)) {}
    bool applied() const noexcept { return degradations_.empty(); }
    const std::vector<RtDegradation>& degradations() const noexcept { return degradations_; }

private:
    std::vector<RtDegradation> degradations_;
};

struct RtConfig {
    std::optional<sys::CpuList> cpus;  // positions for pin_to_cores; absent: no pinning
    std::optional<int32_t> priority;   // requested SCHED_FIFO priority
    bool memory_lock = false;
    RtScheduler scheduler = RtScheduler::Normal;
    bool warnings = true;  // print a warning line for each problem as it is met

    // In order: capabilities, PREEMPT_RT check, early return for an empty
    // request, governor check, timer slack, memory lock, scheduler, pinning.
    // Acts on the calling thread (memory locking on the process). `paths`
    // locates /proc and /sys.
    RtApplyResult apply(const sys::HostPaths& paths = sys::HostPaths::system()) const;
};

// CPUs ranked for real-time use: isolated and nohz_full first, then isolated,
// then nohz_full, then the highest-numbered CPUs; at most `total`, no
// duplicates.
struct RtCpuInfo {
    sys::CpuList isolated;
    sys::CpuList nohz_full;
    sys::CpuList candidates;
    size_t total = 1;

    static RtCpuInfo detect(const sys::HostPaths& paths = sys::HostPaths::system());
};

// Touches about `bytes` of the calling thread's stack, one 4096-byte frame per
// page, at most 4096 pages (16 MiB) and never deeper than the thread's stack
// allows. Returns the number of pages touched.
size_t prefault_stack(size_t bytes);

}  // namespace tavik
