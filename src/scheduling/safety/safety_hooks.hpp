// SAFE_STATE_HOOK and EMERGENCY_STOP_HOOK: the process-wide entry points
// through which other code in the process asks the running scheduler for a
// safe state or an emergency stop. Run preparation installs both for its
// safety monitor, replacing earlier ones; the runtime never calls them.
#pragma once

#include <memory>
#include <string_view>

namespace tavik {

class SafetyCore;

void install_safe_state_hook(std::shared_ptr<SafetyCore> core);
void install_emergency_stop_hook(std::shared_ptr<SafetyCore> core);

// Calls the installed hook with `reason`; false when none is installed.
bool request_safe_state(std::string_view reason);
bool request_emergency_stop(std::string_view reason);

}  // namespace tavik
