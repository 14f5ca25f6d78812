// The safety state of a run and the emergency stop.
//
// SafetyCore is the part of a safety monitor that other threads and the
// process-wide hooks reach: the state (Normal -> SafeState -> EmergencyStop,
// the last final), the latched emergency-stop flag and the pending safe-state
// request. EstopTrigger is the cheap shared handle through which executor
// threads latch the emergency stop.
//
// Every trigger writes " EMERGENCY STOP: <reason>" to standard error; the
// first trigger of a monitor also stores its reason in the process-wide
// PENDING_LOCAL_ESTOP, which later triggers leave alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/fork_safe.hpp"

namespace tavik {

enum class SafetyState : uint8_t { Normal = 0, SafeState = 1, EmergencyStop = 2 };

// "Normal", "SafeState", "EmergencyStop".
std::string_view safety_state_name(SafetyState s) noexcept;

class SafetyCore {
public:
    SafetyState state() const;
    bool emergency_stop_latched() const noexcept { return estop_.load(std::memory_order_acquire); }

    // Latches the emergency stop (see the file comment).
    void trigger_emergency_stop(std::string_view reason);
    // What the emergency-stop hook does: latch and print, without touching
    // PENDING_LOCAL_ESTOP.
    void external_emergency_stop(std::string_view reason);
    // What the safe-state hook does: SafeState (unless the emergency stop is
    // latched, which stays final), raise the request, print. The only way
    // into SafeState: a node isolated, killed or stopped by its failure
    // policy leaves the state as it is.
    void external_safe_state(std::string_view reason);

    // Why this core latched its emergency stop (the first trigger's reason,
    // from a trigger or the hook); nothing while it is not latched.
    std::optional<std::string> emergency_stop_reason() const;

    // True for the first caller only: it asks the nodes on executors to
    // enter their safe state for the emergency stop, so each is asked once
    // whichever thread noticed the stop first.
    bool claim_estop_safing() noexcept { return !estop_safing_claimed_.exchange(true, std::memory_order_acq_rel); }

    // Takes the pending safe-state request (true once per request).
    bool take_safe_state_request() noexcept { return safe_state_requested_.exchange(false, std::memory_order_acq_rel); }

private:
    // Enters EmergencyStop; the first call keeps `reason`.
    void enter_emergency_stop(std::string_view reason);

    mutable sys::ForkSafeMutex state_mutex_;
    SafetyState state_ = SafetyState::Normal;
    std::optional<std::string> estop_reason_;  // under state_mutex_
    std::atomic<bool> estop_{false};
    std::atomic<bool> safe_state_requested_{false};
    std::atomic<bool> estop_safing_claimed_{false};
};

class EstopTrigger {
public:
    explicit EstopTrigger(std::shared_ptr<SafetyCore> core) : core_(std::move(core)) {}
    void trigger(std::string_view reason) const { core_->trigger_emergency_stop(reason); }

private:
    std::shared_ptr<SafetyCore> core_;
};

// The reason of the first emergency stop of the latest monitor that latched
// one, if any.
std::optional<std::string> pending_local_estop();

}  // namespace tavik
