// FailurePolicy and FailureHandler: what happens after a node's tick fails.
//
//   Fatal                        the first failure stops the node and the run
//   Restart {max_retries, backoff}  re-initialise, pausing backoff x 2^(n-1)
//                                before the next tick; give up after
//                                max_retries restarts over the whole run
//   Skip {max_failures, cooldown}   after max_failures failures in a row,
//                                pause the node for the cool-down
//   Ignore                       count nothing, keep ticking
//
// FailureHandler is the per-node state machine: it counts failures, keeps
// the instant before which the node must not tick, and turns each failure
// into a FailureAction for its one consumer (the node record's failure
// handling). It has no lock: it lives in the node's record and is touched
// only by the thread that owns the node.
#pragma once

#include <cstdint>
#include <optional>

#include "core/mono_time.hpp"
#include "core/wide_duration.hpp"

namespace tavik {

struct FailurePolicy {
    enum class Kind : uint32_t { Fatal = 0, Restart = 1, Skip = 2, Ignore = 3 };

    Kind kind = Kind::Fatal;
    uint32_t limit = 0;   // max_retries (Restart) or max_failures (Skip)
    WideDuration delay;   // backoff (Restart) or cooldown (Skip)

    static FailurePolicy fatal() { return {Kind::Fatal, 0, {}}; }
    static FailurePolicy restart(uint32_t max_retries, WideDuration backoff) {
        return {Kind::Restart, max_retries, backoff};
    }
    static FailurePolicy skip(uint32_t max_failures, WideDuration cooldown) {
        return {Kind::Skip, max_failures, cooldown};
    }
    static FailurePolicy ignore() { return {Kind::Ignore, 0, {}}; }

    bool operator==(const FailurePolicy&) const = default;
};

enum class FailureAction : uint8_t {
    Stop = 0,      // Fatal: safe state, then end the run
    Restart = 1,   // re-run init now; no tick before the next allowed tick
    Cooldown = 2,  // no tick before the next allowed tick
    Continue = 3,  // nothing more
    GiveUp = 4,    // Restart past max_retries: as Stop
};

class FailureHandler {
public:
    explicit FailureHandler(FailurePolicy policy) : policy_(policy) {}

    // Counts one failed tick and decides. Called once per failed tick.
    FailureAction record_failure(MonoInstant now = mono_now());

    // After a tick that returned normally: Restart keeps its count and clears
    // the next allowed tick; Skip resets its count and clears it too.
    void record_success() noexcept;

    // The gate: true while a Restart or Skip handler's next allowed tick is
    // later than `now`.
    bool holds_back(MonoInstant now) const noexcept;

    const FailurePolicy& policy() const noexcept { return policy_; }
    uint32_t failure_count() const noexcept { return failures_; }
    std::optional<MonoInstant> next_allowed_tick() const noexcept { return next_allowed_; }

private:
    FailurePolicy policy_;
    uint32_t failures_ = 0;
    std::optional<MonoInstant> next_allowed_;
};

// `now` + `pause`, or the latest representable instant when that overflows.
MonoInstant saturating_add(MonoInstant now, WideDuration pause) noexcept;

}  // namespace tavik
