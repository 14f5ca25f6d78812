#include "scheduling/run/call_signals.hpp"

#include <utility>

#include "scheduling/run/signal_handling.hpp"
#include "sys/terminal.hpp"

namespace tavik {

CallSignals::CallSignals(Policy policy, RunningFlag running) {
    if (policy != Policy::Run) return;
    const SignalRegistration r = enter_signal_handling(std::move(running));
    registration_ = r.id;
    ctrl_c_before_ = r.ctrl_c_before;
    sigterm_before_ = r.sigterm_before;
}

void CallSignals::look() {
    if (registration_ == 0 || closed_) return;
    const bool ctrl_c = ctrl_c_count() != ctrl_c_before_;
    const bool sigterm = sigterm_count() != sigterm_before_;
    if (!ctrl_c && !sigterm) return;
    if (sigterm && !sigterm_said_) {
        sigterm_said_ = true;
        sys::print_line("\nSIGTERM received! Shutting down TAVIK scheduler...");
    }
    {
        std::lock_guard lock(mutex_);
        // The signal seen first names the end; two seen at one look, Ctrl+C.
        if (!cause_) cause_ = ctrl_c ? "Ctrl+C received" : "SIGTERM received";
    }
    ended_.store(true, std::memory_order_release);
}

bool CallSignals::ending() {
    look();
    return ended_.load(std::memory_order_acquire);
}

std::optional<std::string> CallSignals::cause() {
    look();
    std::lock_guard lock(mutex_);
    return cause_;
}

void CallSignals::end(std::optional<std::string> cause) {
    if (cause) {
        std::lock_guard lock(mutex_);
        if (!cause_) cause_ = std::move(cause);
    }
    // Pairs with the acquire load of ending().
    ended_.store(true, std::memory_order_release);
}

std::optional<std::string> CallSignals::settle() {
    look();
    std::lock_guard lock(mutex_);
    settled_ = true;
    settled_with_cause_ = cause_.has_value();
    return cause_;
}

std::optional<std::string> CallSignals::late_cause() {
    look();
    std::lock_guard lock(mutex_);
    if (!settled_ || settled_with_cause_) return std::nullopt;
    return cause_;
}

void CallSignals::close() {
    if (closed_) return;
    if (registration_ != 0) leave_signal_handling(registration_);
    // What came until the handlers went is the call's.
    look();
    closed_ = true;
}

CallSignals::Initialising::Initialising(const CallSignals* call)
    : registration_(call && !call->closed_ ? call->registration_ : 0) {
    if (registration_ != 0) set_initialising(registration_, true);
}

CallSignals::Initialising::~Initialising() {
    if (registration_ != 0) set_initialising(registration_, false);
}

}  // namespace tavik
