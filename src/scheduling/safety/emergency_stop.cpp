/*
 * Holds the safety state and the latched emergency stop, and keeps a process-wide copy of the
 * reason so pending_local_estop can report it. The state and the first reason live under
 * state_mutex_, while the estop_ and safe_state_requested_ atomics carry the flags. The reason is
 * always stored before the flag is set. External stops set the state and the flag but leave the
 * process-wide reason untouched.
 */
#include "scheduling/safety/emergency_stop.hpp"

#include <fmt/format.h>

#include "sys/process_wide.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// This state is shared by every SafetyCore in the process, behind a fork-safe mutex.
struct PendingEstop {
    sys::ForkSafeMutex mutex;
    std::optional<std::string> reason;
};

PendingEstop& pending() {
    static constinit sys::ProcessWide<PendingEstop> p;  // outlives every monitor
    return p.get();
}

}  // namespace

std::string_view safety_state_name(SafetyState s) noexcept {
    switch (s) {
        case SafetyState::Normal: return "Normal";
        case SafetyState::SafeState: return "SafeState";
        case SafetyState::EmergencyStop: return "EmergencyStop";
    }
    // Fallback for a value outside the listed states.
    return "Normal";
}

SafetyState SafetyCore::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void SafetyCore::enter_emergency_stop(std::string_view reason) {
    std::lock_guard lock(state_mutex_);
    state_ = SafetyState::EmergencyStop;
    // Only the first reason is kept: a later stop changes the state but not the reason.
    if (!estop_reason_) estop_reason_ = std::string(reason);
}

std::optional<std::string> SafetyCore::emergency_stop_reason() const {
    std::lock_guard lock(state_mutex_);
    return estop_reason_;
}

void SafetyCore::trigger_emergency_stop(std::string_view reason) {
    // The reason goes in before the flag, so whoever sees the flag finds it.
    enter_emergency_stop(reason);
    // Pairs with the acquire load of emergency_stop_latched().
    const bool was_latched = estop_.exchange(true, std::memory_order_acq_rel);
    // Only this core's first latching call writes the pending reason; another core's first latch
    // can replace it.
    if (!was_latched) {
        auto& p = pending();
        std::lock_guard lock(p.mutex);
        p.reason = std::string(reason);
    }
    sys::eprint_line(fmt::format(" EMERGENCY STOP: {}", reason));
}

void SafetyCore::external_emergency_stop(std::string_view reason) {
    enter_emergency_stop(reason);
    // A plain store: it does not check whether the stop was already latched and records no pending
    // reason.
    estop_.store(true, std::memory_order_release);  // pairs with emergency_stop_latched()
    sys::eprint_line(fmt::format(" EMERGENCY STOP (external): {}", reason));
}

void SafetyCore::external_safe_state(std::string_view reason) {
    {
        std::lock_guard lock(state_mutex_);
        // A safe-state request never downgrades an emergency stop.
        if (state_ != SafetyState::EmergencyStop) state_ = SafetyState::SafeState;
    }
    // Pairs with the acq_rel exchange of take_safe_state_request().
    safe_state_requested_.store(true, std::memory_order_release);
    sys::eprint_line(fmt::format(" SAFE STATE (external): {} — nodes safing, scheduler continues", reason));
}

std::optional<std::string> pending_local_estop() {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    // Returns a copy taken under the lock; it stays empty until some core's trigger_emergency_stop
    // latches.
    return p.reason;
}

}  // namespace tavik
