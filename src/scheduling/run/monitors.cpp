/*
 * Builds the executors' bundle from a scheduler's monitors.
 */
#include "scheduling/run/monitors.hpp"

namespace tavik {

SharedMonitors Monitors::share_with_executors() const {
    SharedMonitors m;
    m.profiler = profiler;
    m.control_map = control_map;
    m.black_box = black_box;
    // Without a safety monitor, the bundle's feeder, trigger and monitor stay empty.
    if (safety) {
        m.watchdog_feeder = safety->watchdog_feeder();
        m.estop_trigger = safety->estop_trigger();
        m.safety_monitor = safety;
    }
    return m;
}

}  // namespace tavik
