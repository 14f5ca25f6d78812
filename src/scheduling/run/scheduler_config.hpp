// SchedulerConfig: the configuration record a scheduler applies at once
// (apply_config): rate, real-time requests, monitoring, recording, safety.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scheduling/recording/recording_config.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

struct MonitoringConfig {
    std::optional<std::string> telemetry_endpoint;
    uint64_t black_box_size_mb = 0;  // 0: no black box
    bool verbose = false;            // sets the scheduler's verbose flag when true (never clears it)
};

struct SchedulerConfig {
    std::optional<sys::CpuList> cpu_cores;  // CPUs for real-time chains, positions in sys::process_cpus()
    MonitoringConfig monitoring;
    std::optional<RecordingConfigYaml> recording;
    double tick_rate = 100.0;
    uint64_t watchdog_timeout_ms = 0;
    uint64_t max_deadline_misses = 100;
    bool memory_locking = false;
    bool rt_scheduling_class = false;  // SCHED_FIFO for the calling thread
    bool require_rt = false;           // refuse to run after a High real-time degradation
};

// The CPU list of TAVIK_RT_CORES: comma-separated unsigned indices, each
// trimmed; pieces that do not parse are dropped; nothing when none remains.
std::optional<sys::CpuList> parse_rt_cores(std::string_view text);

}  // namespace tavik
