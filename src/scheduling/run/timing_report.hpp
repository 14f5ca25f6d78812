// The per-node timing report printed on standard error at the end of a
// verbose run: profiler averages beside the safety monitor's timing rings,
// with suggestions for nodes without a budget or with many overruns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/safety/budget_enforcer.hpp"
#include "scheduling/telemetry/runtime_profiler.hpp"

namespace tavik {

using TimingReports = std::map<std::string, NodeTimingReport, std::less<>>;

// The report's lines (each printed as one line); empty when the profiler
// has no statistics. `reports` is absent without a safety monitor.
std::vector<std::string> timing_report_lines(const RuntimeProfiler::StatsMap& stats,
                                             const std::optional<TimingReports>& reports, size_t node_count);

}  // namespace tavik
