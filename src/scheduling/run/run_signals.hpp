// Process-wide run switches read by the scheduler loop:
//   SIGTERM_RECEIVED    - raised by the SIGTERM handler, polled by the loop;
//   NETWORK_AUTO_WIRE   - an optional function, set once, that the loop start
//                         calls with the scheduler when networking is on.
#pragma once

#include <atomic>
#include <functional>

namespace tavik {

class Scheduler;

std::atomic<bool>& sigterm_received() noexcept;

using NetworkAutoWire = std::function<void(Scheduler&)>;

// Fills the slot; false (and nothing changes) when it was filled before.
bool set_network_auto_wire(NetworkAutoWire fn);
// The function in the slot, or nullptr.
const NetworkAutoWire* network_auto_wire() noexcept;

}  // namespace tavik
