/*
 * Moves one node's degradation level up on consecutive misses and down on successful ticks, and
 * returns the action the owner must perform for the step taken. evaluate tests the highest
 * threshold first, so a single call jumps straight to the deepest level that applies.
 * record_success counts successes at the current level and steps down only after recovery_ticks of
 * them.
 */
#include "scheduling/safety/degradation_ladder.hpp"

#include <string>

namespace tavik {

DegradationAction NodeDegradationState::evaluate(std::string_view node, uint64_t misses,
                                                 std::optional<double> rate_hz, const DegradationThresholds& t) {
    using L = DegradationLevel;
    // Thresholds are tested from highest to lowest. With the defaults, 12 misses at Normal go
    // straight to Isolated and return only Isolate, never Warn or ReduceRate.
    if (misses >= t.kill && level != L::Killed) {
        level = L::Killed;
        successful_ticks = 0;
        return DegradationAction::kill(std::string(node));
    }
    // The check relies on the enum's order, so a node already Isolated or Killed is not isolated
    // again.
    if (misses >= t.isolate && level <= L::RateReduced) {
        level = L::Isolated;
        successful_ticks = 0;
        return DegradationAction::isolate(std::string(node));
    }
    if (misses >= t.reduce_rate && level <= L::Warned) {
        level = L::RateReduced;
        if (!saved_rate_hz) saved_rate_hz = rate_hz;
        successful_ticks = 0;
        // The requested rate is half the current one (100 Hz becomes 50 Hz); a node without a rate
        // asks for kReducedRateWithoutRate.
        return DegradationAction::reduce_rate(std::string(node), rate_hz ? *rate_hz * 0.5 : kReducedRateWithoutRate);
    }
    if (misses >= t.warn && level == L::Normal) {
        level = L::Warned;
        return DegradationAction::warn(std::string(node));
    }
    return DegradationAction::none();
}

DegradationAction NodeDegradationState::record_success(std::string_view node, const DegradationThresholds& t) {
    using L = DegradationLevel;
    switch (level) {
        case L::Isolated:
            // Example: with recovery_ticks at 100, the 100th success at Isolated returns Deisolate
            // and moves to RateReduced, where another 100 successes are needed.
            if (++successful_ticks < t.recovery_ticks) return DegradationAction::none();
            level = L::RateReduced;
            successful_ticks = 0;
            return DegradationAction::deisolate(std::string(node));
        case L::RateReduced: {
            if (++successful_ticks < t.recovery_ticks) return DegradationAction::none();
            level = L::Normal;
            successful_ticks = 0;
            auto saved = saved_rate_hz;
            saved_rate_hz.reset();
            // A node that reached RateReduced without a saved rate, such as one that jumped
            // straight to Isolated, returns to Normal with no action.
            if (!saved) return DegradationAction::none();
            return DegradationAction::restore_rate(std::string(node), *saved);
        }
        // A single successful tick clears Warned, with no recovery count.
        case L::Warned:
            level = L::Normal;
            successful_ticks = 0;
            return DegradationAction::none();
        case L::Normal:
        // Killed has no way back, and Normal has nothing to recover from.
        case L::Killed:
            break;
    }
    return DegradationAction::none();
}

}  // namespace tavik
