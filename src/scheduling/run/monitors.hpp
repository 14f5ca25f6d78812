// Monitors: the handles through which a scheduler watches and steers its
// runs - the profiler of tick times, the safety monitor, the black box, the
// telemetry exporter, the safety check's last watchdog grading, and the
// control map and topic through which executors and other processes pause
// nodes and request safe states. Plain handles with nothing binding one to
// another; each carries its own locks. A missing handle means that monitor
// is off (the profiler exists from the scheduler's creation on).
#pragma once

#include <memory>

#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/executors/shared_monitors.hpp"
#include "scheduling/safety/safety_monitor.hpp"
#include "scheduling/telemetry/blackbox.hpp"
#include "scheduling/telemetry/runtime_profiler.hpp"
#include "scheduling/telemetry/telemetry.hpp"

namespace tavik {

class RunFiles;

struct Monitors {
    std::shared_ptr<RuntimeProfiler> profiler;
    std::shared_ptr<SafetyMonitor> safety;
    std::shared_ptr<SharedBlackBox> black_box;
    std::unique_ptr<TelemetryManager> telemetry;
    SafetyMonitor::WatchdogReport watchdog_report;
    std::shared_ptr<NodeControlMap> control_map;
    // The run's control topic "tavik.ctl.<name>" (open from loop start to the
    // run's end) and what the process's ends remove of the run's files, from
    // the start of a run's call to its return (run_files.hpp).
    std::shared_ptr<RunFiles> run_files;

    // The executors' bundle with these monitors in it (profiler, control
    // map, black box, safety monitor with its feeder and trigger); the rest
    // of the bundle is left for the caller to fill.
    SharedMonitors share_with_executors() const;
};

}  // namespace tavik
