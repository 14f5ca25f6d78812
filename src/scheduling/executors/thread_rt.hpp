// The two real-time operations a real-time executor thread applies to
// itself: pinning to a CPU and SCHED_FIFO priority. Failures are returned
// as RuntimeError values, successes as the line that reports them; the
// caller decides what to print, and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/cpu_list.hpp"
#include "sys/result.hpp"

namespace tavik {

struct RuntimeError {
    enum class Kind : uint8_t { CpuAffinity, MemoryLock, Scheduling, NotSupported, PermissionDenied };
    Kind kind;
    std::string text;

    // "CPU affinity error: {}", "Memory lock error: {}", "Scheduling error:
    // {}", "Not supported: {}", "Permission denied: {}".
    std::string to_string() const;
};

// The CPU a thread was pinned to (none for an empty request) and the line
// that says so.
struct PinnedThread {
    std::optional<size_t> cpu;
    std::string line;
};

// Pins the calling thread to the CPU at position i of the CPUs the process
// had when it started (sys::process_cpus()), for the first index i of `cpus`
// that works; on success the line "[RT] Pinned thread to core {}" names that
// CPU. An empty list does nothing (and has no line).
Result<PinnedThread, RuntimeError> set_thread_affinity(const sys::CpuList& cpus);

// SCHED_FIFO at `priority` for the calling thread; on success the line
// "[RT] Set RT priority {}".
Result<std::string, RuntimeError> set_realtime_priority(int32_t priority);

// The RuntimeError for the text of a refused SCHED_FIFO request.
RuntimeError classify_priority_error(std::string text);

}  // namespace tavik
