// Real-time OS controls: memory locking, SCHED_FIFO and SCHED_DEADLINE, timer
// slack, CPU pinning, CPU frequency governors, interrupt steering and the
// detection of what the kernel and the process may do.
//
// The thread operations address the calling thread only; memory locking
// covers the whole process. Every failure says why, in words a user can act
// on, and is never retried: the caller decides whether it degrades. Files of
// /proc and /sys are found through HostPaths so tests can use a private tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys::rt {

struct KernelCapabilities {
    std::string kernel_version;  // first line of /proc/version, "unknown" when unreadable
    bool preempt_rt = false;
    bool can_set_rt_priority = false;
    bool memlock_ok = false;  // soft RLIMIT_MEMLOCK above 1 GiB (or unlimited)
    size_t cpu_count = 1;
    int32_t fifo_priority_max = 1;
    int32_t fifo_priority_min = 1;
};

// A thread's scheduling policy and priority, saved by the permission probe.
struct SavedScheduling {
    int policy = 0;
    int priority = 0;
};

// mlockall(MCL_CURRENT | MCL_FUTURE).
[[nodiscard]] SysResult<void> lock_memory();

// The calling thread's timer slack, in nanoseconds.
[[nodiscard]] SysResult<void> set_timer_slack(uint64_t ns);

// SCHED_FIFO at `priority` for the calling thread (passed as given).
[[nodiscard]] SysResult<void> set_realtime_priority(int32_t priority);

// SCHED_DEADLINE for the calling thread through sched_setattr; the kernel's
// answer is translated into a message naming the parameters. A fork() child
// of the thread, and a thread it starts, begin as SCHED_OTHER (the kernel
// refuses both to a SCHED_DEADLINE thread otherwise).
[[nodiscard]] SysResult<void> set_deadline_scheduling(uint64_t runtime_ns, uint64_t deadline_ns,
                                                      uint64_t period_ns);

// Restricts the calling thread to one CPU: the first entry of `cores` that
// works, each entry a position in the CPUs the process had when it started
// (process_cpus(): position n is CPU n where it could run on every CPU), so
// an earlier pin of this thread changes nothing; returns the CPU. An empty
// list does nothing (and returns none).
[[nodiscard]] SysResult<std::optional<size_t>> pin_to_cores(const CpuList& cores);

// Writes `governor` to cpu<N>/cpufreq/scaling_governor.
[[nodiscard]] SysResult<void> set_cpu_governor(size_t cpu, std::string_view governor,
                                               const HostPaths& paths = HostPaths::system());

// The whole text of a file of the host tree; the OS error as is.
[[nodiscard]] SysResult<std::string> read_host_text(const std::filesystem::path& path);

// Writes `text` into an existing file of the host tree (never creating one),
// truncating it; the OS error as is.
[[nodiscard]] SysResult<void> write_host_text(const std::filesystem::path& path, std::string_view text);

// CPU 0's governor, trimmed; nothing when unreadable.
std::optional<std::string> detect_cpu_governor(const HostPaths& paths = HostPaths::system());

// Sets every interrupt's smp_affinity to the online CPUs minus `cpus`, and
// returns how many writes succeeded. Refuses (writing nothing) whenever the
// machine's CPU set is not known for sure.
[[nodiscard]] SysResult<size_t> move_irqs_off_cpus(const CpuList& cpus, const HostPaths& paths = HostPaths::system());

// The affinity mask move_irqs_off_cpus would write, from the text of the
// online file (or the error of reading it), the CPUs the process sees and the
// CPUs to clear. Decides every refusal; writes nothing.
[[nodiscard]] SysResult<uint64_t> irq_affinity_mask(const std::filesystem::path& online_path,
                                                    const SysResult<std::string>& online_text, size_t visible,
                                                    const CpuList& cpus);

// True when this thread already runs a real-time policy, the effective user
// is root, RLIMIT_RTPRIO allows it, or a brief switch to SCHED_FIFO 1 works
// (then undone).
bool can_set_rt_priority();

// Puts back a saved policy and priority; a failure is only a diagnostic.
void restore_scheduling(const SavedScheduling& saved);

// Never fails; runs the permission probe.
KernelCapabilities detect_capabilities(const HostPaths& paths = HostPaths::system());

// CPUs of cpu/isolated and cpu/nohz_full; empty when unreadable.
CpuList detect_isolated_cpus(const HostPaths& paths = HostPaths::system());
CpuList detect_nohz_full_cpus(const HostPaths& paths = HostPaths::system());

}  // namespace tavik::sys::rt
