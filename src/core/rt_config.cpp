/*
 * Carries out an RtConfig request on the calling thread, ranks CPUs for real-time use, and touches
 * stack pages ahead of time. apply() reads the kernel's capabilities once, then runs each
 * requested step in a fixed order. A refused step becomes an RtDegradation, plus a warning line
 * when enabled, and the later steps still run. RtCpuInfo::detect fills its candidate list through
 * one helper that drops duplicates and stops at the CPU count. prefault_stack recurses one
 * page-sized frame per level, limited by how much stack the thread has left.
 */
#include "core/rt_config.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "sys/rt.hpp"
#include "sys/terminal.hpp"

namespace tavik {

std::string_view to_string(RtScheduler s) { return s == RtScheduler::Fifo ? "Fifo" : "Normal"; }

std::string RtDegradation::to_string() const {
    struct Text {
        std::string operator()(const MemoryLockUnavailable& d) const {
            return "MemoryLockUnavailable(" + debug_string(d.text) + ")";
        }
        std::string operator()(const PriorityClamped& d) const {
            // The doubled braces print as literal braces, giving e.g. "PriorityClamped {
            // requested: 120, actual: 99 }".
            return fmt::format("PriorityClamped {{ requested: {}, actual: {} }}", d.requested, d.actual);
        }
        std::string operator()(const SchedulerDegraded& d) const {
            return "SchedulerDegraded(" + debug_string(d.text) + ")";
        }
        std::string operator()(const AffinityUnavailable& d) const {
            return "AffinityUnavailable(" + debug_string(d.text) + ")";
        }
        std::string operator()(const NoPreemptRt&) const { return "NoPreemptRt"; }
    };
    // std::visit calls the Text overload that matches the alternative the variant holds.
    return std::visit(Text{}, v);
}

RtApplyResult RtConfig::apply(const sys::HostPaths& paths) const {
    // Only printing depends on `warnings`; degradations are recorded either way.
    auto warn = [&](const std::string& text) {
        if (warnings) sys::eprint_line(text);
    };
    const sys::rt::KernelCapabilities caps = sys::rt::detect_capabilities(paths);
    std::vector<RtDegradation> out;

    if (scheduler == RtScheduler::Fifo && !caps.preempt_rt) {
        out.push_back({RtDegradation::NoPreemptRt{}});
        warn("Warning: PREEMPT_RT kernel not detected, RT guarantees may not be met");
    }
    // A Normal request with no memory lock and no pinning has nothing to change. It returns here
    // with an empty (applied) result and skips the governor and timer-slack steps.
    if (scheduler == RtScheduler::Normal && !memory_lock && !cpus) return RtApplyResult(std::move(out));

    // A governor other than performance only warns and is not recorded. A governor that cannot be
    // read is passed over silently.
    if (auto governor = sys::rt::detect_cpu_governor(paths); governor && *governor != "performance") {
        warn(fmt::format("Warning: CPU governor is '{}' (want 'performance'). As root, write performance to "
                         "/sys/devices/system/cpu/cpu*/cpufreq/scaling_governor",
                         *governor));
    }
    // A timer-slack failure is a warning only, never a degradation.
    if (auto slack = sys::rt::set_timer_slack(1); !slack) {
        warn(fmt::format("Warning: could not reduce timer slack ({}). Timed waits may be delayed by the kernel "
                         "default (typically 50us).",
                         slack.error().to_string()));
    }
    if (memory_lock) {
        if (auto locked = sys::rt::lock_memory(); !locked) {
            std::string text = "memory lock failed: " + locked.error().to_string();
            warn("Warning: " + text);
            out.push_back({RtDegradation::MemoryLockUnavailable{std::move(text)}});
        }
    }
    if (scheduler == RtScheduler::Fifo) {
        if (priority) {
            // The upper bound is max(min, max) so std::clamp always gets lo <= hi. Example:
            // requesting 120 with a range of 1..99 sets 99.
            int32_t clamped = std::clamp(*priority, caps.fifo_priority_min,
                                         std::max(caps.fifo_priority_min, caps.fifo_priority_max));
            if (auto set = sys::rt::set_realtime_priority(clamped); !set) {
                std::string text = "Scheduler setup failed: " + set.error().to_string();
                warn("Warning: " + text);
                out.push_back({RtDegradation::SchedulerDegraded{std::move(text)}});
            } else if (clamped != *priority) {
                out.push_back({RtDegradation::PriorityClamped{*priority, clamped}});
            }
        } else {
            // Fifo without a priority makes no scheduler call, so it counts as a degraded
            // scheduler.
            std::string text = fmt::format(
                "{} scheduler requested without a priority; no sched_setscheduler was issued, so the thread's "
                "scheduling policy is unchanged (add .priority(n) with n from {} to {})",
                to_string(scheduler), caps.fifo_priority_min, caps.fifo_priority_max);
            warn("Warning: " + text);
            out.push_back({RtDegradation::SchedulerDegraded{std::move(text)}});
        }
    }
    if (cpus) {
        if (auto pinned = sys::rt::pin_to_cores(*cpus); !pinned) {
            std::string text = "CPU affinity failed: " + pinned.error().to_string();
            warn("Warning: " + text);
            out.push_back({RtDegradation::AffinityUnavailable{std::move(text)}});
        }
    }
    return RtApplyResult(std::move(out));
}

RtCpuInfo RtCpuInfo::detect(const sys::HostPaths& paths) {
    RtCpuInfo info;
    info.total = sys::available_parallelism(paths);
    info.isolated = sys::rt::detect_isolated_cpus(paths);
    info.nohz_full = sys::rt::detect_nohz_full_cpus(paths);
    const sys::CpuList isolated = sys::rt::detect_isolated_cpus(paths);
    const sys::CpuList nohz = sys::rt::detect_nohz_full_cpus(paths);

    auto contains = [](const sys::CpuList& l, size_t c) { return std::find(l.begin(), l.end(), c) != l.end(); };
    auto add = [&](size_t cpu) {
        // Values 0..total-1 are all offered last and entries stay unique, so the list always ends
        // with exactly `total` CPUs. Example: total 4, isolated {2,3}, nohz {3} gives {3,2,1,0}.
        if (info.candidates.size() < info.total && !contains(info.candidates, cpu)) info.candidates.push_back(cpu);
    };
    for (size_t c : isolated)
        if (contains(nohz, c)) add(c);
    for (size_t c : isolated) add(c);
    for (size_t c : nohz) add(c);
    // Counting `c-- > 0` walks total-1 down to 0 without wrapping the unsigned index.
    for (size_t c = info.total; c-- > 0;) add(c);
    return info;
}

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kMaxPages = 4096;
// Room left below the deepest frame for the calls that follow, and an upper
// bound for the size of one level's frame (buffer plus call overhead).
constexpr size_t kStackReserve = 64 * 1024;
// One level's frame: a page of buffer plus room for the call itself.
constexpr size_t kFrameBound = kPage + 256;

volatile uint8_t g_sink;

// Kept out of line so each level gets its own frame; the recursion depth equals the page count.
[[gnu::noinline]] void touch_pages(size_t levels) {
    if (levels == 0) return;
    volatile uint8_t frame[kPage];
    std::memset(const_cast<uint8_t*>(frame), 0, kPage);
    // One write per 64 bytes touches every line of the page.
    for (size_t i = 0; i < kPage; i += 64) frame[i] = static_cast<uint8_t>(i);
    touch_pages(levels - 1);
    g_sink = frame[0];  // work after the call: no tail call, the frame stays live
}

// Bytes of stack left below the caller's frame, or 0 when unknown.
size_t stack_left() {
    pthread_attr_t attr;
    // If the thread's attributes cannot be read, this returns 0 and prefault_stack touches
    // nothing.
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    int rc = ::pthread_attr_getstack(&attr, &low, &size);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    // The stack grows down toward `low`, so the distance from this frame to `low` is the space
    // still free.
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto bottom = reinterpret_cast<uintptr_t>(low);
    return here > bottom ? static_cast<size_t>(here - bottom) : 0;
}

}  // namespace

size_t prefault_stack(size_t bytes) {
    // Rounds up to whole pages: 5000 bytes gives 2 pages. The count is capped at 4096.
    size_t pages = std::min(bytes / kPage + (bytes % kPage != 0), kMaxPages);
    size_t left = stack_left();
    // Example: with 8 MiB left, (8388608 - 65536) / 4352 allows 1912 pages.
    size_t fits = left > kStackReserve ? (left - kStackReserve) / kFrameBound : 0;
    pages = std::min(pages, fits);
    touch_pages(pages);
    return pages;
}

}  // namespace tavik
