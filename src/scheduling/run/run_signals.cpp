#include "scheduling/run/run_signals.hpp"

#include <atomic>
#include <mutex>

namespace tavik {

namespace {
std::once_flag g_wire_once;
NetworkAutoWire* g_wire = nullptr;  // set once, never freed
std::atomic<bool> g_wire_set{false};
}  // namespace

bool set_network_auto_wire(NetworkAutoWire fn) {
    bool filled = false;
    std::call_once(g_wire_once, [&] {
        g_wire = new NetworkAutoWire(std::move(fn));
        // Pairs with the acquire load of network_auto_wire().
        g_wire_set.store(true, std::memory_order_release);
        filled = true;
    });
    return filled;
}

const NetworkAutoWire* network_auto_wire() noexcept {
    return g_wire_set.load(std::memory_order_acquire) ? g_wire : nullptr;
}

}  // namespace tavik
