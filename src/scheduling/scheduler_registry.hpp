// SchedulerRegistry: the shared-memory file through which a running
// scheduler publishes live per-node counters, one slot per node, written by
// whichever thread ticks the node and readable by any process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

// What a tick writes into its node's slot.
struct NodeSlotUpdate {
    uint8_t health = 0;
    uint64_t tick_count = 0;
    uint32_t error_count = 0;
    uint32_t budget_overruns = 0;
    uint32_t deadline_misses = 0;
    uint64_t avg_tick_ns = 0;
    uint64_t max_tick_ns = 0;
    uint64_t p99_tick_ns = 0;
    uint64_t last_tick_ns = 0;
};

class SchedulerRegistry {
public:
    static constexpr uint32_t kSlots = 64;

    virtual ~SchedulerRegistry() = default;

    // The registry file of the scheduler `name`, opened for this run.
    static TResult<std::shared_ptr<SchedulerRegistry>> open(std::string_view scheduler_name);

    // A slot for the node, or nothing when all are taken.
    virtual std::optional<uint32_t> register_node(std::string_view name, uint8_t priority, uint8_t class_code,
                                                  double rate_hz) = 0;
    virtual void write_slot(uint32_t slot, const NodeSlotUpdate& update) = 0;
};

}  // namespace tavik
