/*
 * Turns each failed tick of a node into a FailureAction under its policy, and keeps the instant
 * before which the node must not tick again. record_failure sets that instant, record_success
 * clears it, and holds_back reads it as the gate before a tick.
 */
#include "scheduling/safety/failure_policy.hpp"

#include <limits>

namespace tavik {

MonoInstant saturating_add(MonoInstant now, WideDuration pause) noexcept {
    const auto base = now.time_since_epoch().count();
    const auto add = pause.to_nanos_saturating().count();
    // The overflow check runs before the addition, so the sum never wraps. When the pause is
    // larger than the headroom left above `base`, the result is MonoInstant::max().
    if (add > std::numeric_limits<int64_t>::max() - base) return MonoInstant::max();
    return now + std::chrono::nanoseconds(add);
}

FailureAction FailureHandler::record_failure(MonoInstant now) {
    switch (policy_.kind) {
        case FailurePolicy::Kind::Fatal:
            return FailureAction::Stop;
        case FailurePolicy::Kind::Restart: {
            // The count stops at the uint32 maximum instead of wrapping to 0, which would restart
            // the backoff ladder.
            if (failures_ != std::numeric_limits<uint32_t>::max()) ++failures_;
            const uint32_t n = failures_;
            // With limit 3, failures 1 to 3 restart and the fourth gives up. Limit 0 gives up on
            // the first failure. Restart never resets failures_, so the limit counts over the
            // whole run.
            if (n > policy_.limit) return FailureAction::GiveUp;
            // The pause doubles with each failure: n = 3 gives multiplier 4, so a 10 ms backoff
            // holds the node for 40 ms. From n = 33 the shift would pass 31 bits, so the
            // multiplier saturates instead.
            const uint32_t multiplier = n - 1 < 32 ? uint32_t{1} << (n - 1) : std::numeric_limits<uint32_t>::max();
            next_allowed_ = saturating_add(now, policy_.delay.saturating_mul(multiplier));
            return FailureAction::Restart;
        }
        case FailurePolicy::Kind::Skip:
            if (failures_ != std::numeric_limits<uint32_t>::max()) ++failures_;
            // With limit 3, failures 1 and 2 continue, and the third starts a cooldown and zeroes
            // the count for the next streak. Limit 0 or 1 cools down on every failure.
            if (failures_ < policy_.limit) return FailureAction::Continue;
            next_allowed_ = saturating_add(now, policy_.delay);
            failures_ = 0;
            return FailureAction::Cooldown;
        case FailurePolicy::Kind::Ignore:
            break;
    }
    return FailureAction::Continue;
}

void FailureHandler::record_success() noexcept {
    switch (policy_.kind) {
        case FailurePolicy::Kind::Restart:
            next_allowed_.reset();
            break;
        case FailurePolicy::Kind::Skip:
            failures_ = 0;
            next_allowed_.reset();
            break;
        default:
            break;
    }
}

bool FailureHandler::holds_back(MonoInstant now) const noexcept {
    const bool gated = policy_.kind == FailurePolicy::Kind::Restart || policy_.kind == FailurePolicy::Kind::Skip;
    return gated && next_allowed_ && now < *next_allowed_;
}

}  // namespace tavik
