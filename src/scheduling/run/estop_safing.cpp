#include "scheduling/run/estop_safing.hpp"

namespace tavik {

void request_executor_safe_states(const std::shared_ptr<SafetyMonitor>& monitor,
                                  const std::shared_ptr<NodeControlMap>& control_map,
                                  const std::vector<std::string>& names) {
    if (!monitor || !control_map || !monitor->claim_estop_safing()) return;
    for (const std::string& name : names) control_map->request_safe_state(name);
}

}  // namespace tavik
