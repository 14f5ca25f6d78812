// BudgetPolicy: what a real-time node's over-budget tick does beyond the
// message and the accounting.
//   None          - nothing more
//   StopNode      - a tick longer than twice the budget shuts the node down
//                   and stops it
//   EmergencyStop - latches the emergency stop and ends the cycle
#pragma once

#include <cstdint>

namespace tavik {

enum class BudgetPolicy : uint8_t { None = 0, StopNode = 1, EmergencyStop = 2 };

}  // namespace tavik
