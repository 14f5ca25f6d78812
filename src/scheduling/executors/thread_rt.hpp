// The two real-time operations a real-time executor thread applies to
// itself: pinning to a CPU and SCHED_FIFO priority. Failures are returned
// as RuntimeError values; the caller decides what to print.
#pragma once

#include <cstdint>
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

// Pins the calling thread to the CPU at position i of the CPUs available to
// the process, for the first index i of `cpus` that works; prints
// "[RT] Pinned thread to core {}" on success when `verbose`. An empty list
// does nothing.
Result<void, RuntimeError> set_thread_affinity(const sys::CpuList& cpus, bool verbose);

// SCHED_FIFO at `priority` for the calling thread; prints
// "[RT] Set RT priority {}" on success when `verbose`.
Result<void, RuntimeError> set_realtime_priority(int32_t priority, bool verbose);

// The RuntimeError for the text of a refused SCHED_FIFO request.
RuntimeError classify_priority_error(std::string text);

}  // namespace tavik
