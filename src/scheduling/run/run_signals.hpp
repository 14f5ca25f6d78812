// A process-wide run switch read by the scheduler loop: NETWORK_AUTO_WIRE,
// an optional function, set once, that the loop start calls with the
// scheduler when networking is on. (What SIGTERM did is counted by signal
// handling, signal_handling.hpp.)
#pragma once

#include <functional>

namespace tavik {

class Scheduler;

using NetworkAutoWire = std::function<void(Scheduler&)>;

// Fills the slot; false (and nothing changes) when it was filled before.
bool set_network_auto_wire(NetworkAutoWire fn);
// The function in the slot, or nullptr.
const NetworkAutoWire* network_auto_wire() noexcept;

}  // namespace tavik
