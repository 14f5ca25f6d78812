// The degradation ladder of one node: consecutive deadline misses climb it
// (Warned at 3, RateReduced at 5, Isolated at 10, Killed at 20); successful
// ticks descend it one step per 100 (Isolated -> RateReduced -> Normal, the
// saved rate restored). Killed is final. Each step is reported as the
// DegradationAction the node's owner must carry out.
//
// Plain state; the safety monitor keeps one per node behind its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "scheduling/safety/degradation_action.hpp"

namespace tavik {

enum class DegradationLevel : uint8_t { Normal = 0, Warned = 1, RateReduced = 2, Isolated = 3, Killed = 4 };

struct DegradationThresholds {
    uint64_t warn = 3;
    uint64_t reduce_rate = 5;
    uint64_t isolate = 10;
    uint64_t kill = 20;
    uint64_t recovery_ticks = 100;  // successful ticks per recovery step
};

// The rate a ReduceRate asks for a node without a rate.
inline constexpr double kReducedRateWithoutRate = 50.0;

struct NodeDegradationState {
    DegradationLevel level = DegradationLevel::Normal;
    std::optional<double> saved_rate_hz;  // the rate at the first reduction
    uint64_t successful_ticks = 0;        // since the last step

    // Climbs for `misses` consecutive misses of a node at `rate_hz`.
    DegradationAction evaluate(std::string_view node, uint64_t misses, std::optional<double> rate_hz,
                               const DegradationThresholds& t);
    // Descends after one successful tick.
    DegradationAction record_success(std::string_view node, const DegradationThresholds& t);
};

}  // namespace tavik
