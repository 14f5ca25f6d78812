// SchedulerSettings: what the user (constructor arguments, apply_config, the
// environment) asked of a scheduler. Plain data with no rule between its
// fields; run preparation turns it into working parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "scheduling/recording/recording_config.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

struct SchedulerSettings {
    std::string name;                   // TAVIK_NODE_NAME, else "Scheduler"
    // The name was made for this program (a replay's): no later program
    // opens its registry file again, which then goes at run end.
    bool name_for_this_program = false;
    std::filesystem::path working_dir;  // the black box's directory and the JSON registry's "working_dir"
    std::optional<sys::CpuList> rt_cores;           // CPUs for real-time chains, positions in sys::process_cpus()
                                                    // (else TAVIK_RT_CORES)
    std::optional<std::string> telemetry_endpoint;  // else TAVIK_TELEMETRY_ENDPOINT
    uint64_t black_box_size_mb = 0;                 // 0: no black box
    bool verbose = true;
    std::optional<RecordingConfigYaml> recording_config;
    double tick_rate = 100.0;
    bool deterministic = false;        // every node on the loop, on the simulated clock
    uint64_t watchdog_timeout_ms = 0;  // for real-time nodes without their own; 0: none
    uint64_t max_deadline_misses = 100;
    bool rt_scheduling_class = false;
    bool net_enabled = true;  // TAVIK_NET_ENABLED
};

}  // namespace tavik
