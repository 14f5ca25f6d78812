/*
 * Builds a node's registry slot record from its health, its tick and error counts and its timing
 * statistics, then writes that record to the slot the shared slot map gives for the node's name.
 */
#include "scheduling/executors/shared_monitors.hpp"

#include "scheduling/executors/registered_node.hpp"

namespace tavik {

NodeSlotUpdate slot_update(const RegisteredNode& node, uint64_t tick_ns) {
    NodeSlotUpdate u;
    u.health = static_cast<uint8_t>(node.health.load());
    // Without NodeInfo, the tick and error counts keep the values NodeSlotUpdate starts with.
    if (node.info) {
        u.tick_count = node.info->metrics.total_ticks;
        u.error_count = static_cast<uint32_t>(node.info->metrics.errors_count);
    }
    const NodeTimingStats& t = node.timing;
    u.budget_overruns = static_cast<uint32_t>(t.budget_overruns);
    u.deadline_misses = static_cast<uint32_t>(t.deadline_misses);
    // avg_us is in microseconds, so 12.5 becomes 12500 ns, with any fraction below a nanosecond
    // truncated.
    u.avg_tick_ns = static_cast<uint64_t>(t.avg_us * 1000.0);
    u.max_tick_ns = static_cast<uint64_t>(t.max.count());
    u.p99_tick_ns = static_cast<uint64_t>(t.p99_ns());
    u.last_tick_ns = tick_ns;
    return u;
}

void SharedMonitors::update_registry(const RegisteredNode& node, uint64_t tick_ns) const {
    // Nothing is written without a registry or slot map, for a name missing from the map, or for a
    // slot index at or beyond kSlots.
    if (!registry || !slot_map) return;
    auto it = slot_map->find(node.node_name());
    if (it == slot_map->end() || it->second >= SchedulerRegistry::kSlots) return;
    registry->write_slot(it->second, slot_update(node, tick_ns));
}

}  // namespace tavik
