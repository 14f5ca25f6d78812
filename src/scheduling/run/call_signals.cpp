#include "scheduling/run/call_signals.hpp"

#include <algorithm>
#include <utility>

#include "sys/current_pid.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// The init under way on this thread, innermost (a node's init may run
// another scheduler).
thread_local CallSignals::Initialising* t_initialising = nullptr;

const char* signal_cause(SignalKind kind) { return kind == SignalKind::CtrlC ? "Ctrl+C received" : "SIGTERM received"; }

}  // namespace

std::shared_ptr<CallSignals> CallSignals::open(Policy policy, RunningFlag running) {
    std::shared_ptr<CallSignals> call(new CallSignals(std::move(running)));
    call->generation_ = sys::process_token();
    if (policy == Policy::Run) {
        const SignalRegistration r = enter_signal_handling(call);
        call->registration_ = r.id;
        call->ctrl_c_seen_ = r.ctrl_c_before;
        call->sigterm_seen_ = r.sigterm_before;
    }
    return call;
}

void CallSignals::stop_running() {
    // Pairs with the acquire loads of the loop and every executor.
    if (running_) running_->store(false, std::memory_order_release);
}

void CallSignals::take(SignalKind kind) {
    {
        std::lock_guard lock(mutex_);
        if (!signal_) signal_ = kind;
        if (!cause_) cause_ = signal_cause(kind);
    }
    ended_.store(true, std::memory_order_release);
    stop_running();
}

void CallSignals::look() {
    // A fork() child's copy of the call is its parent's: the signals the
    // child takes (its own runs count them too) are not the call's.
    if (registration_ == 0 || closed_ || sys::process_token() != generation_) return;
    const uint64_t ctrl_c = ctrl_c_count();
    const uint64_t sigterm = sigterm_count();
    if (ctrl_c == ctrl_c_seen_ && sigterm == sigterm_seen_) return;
    // A signal came since the last look: the call ends from now on, and the
    // signal thread gives it the signal (in the order the signals came) and
    // says so before the call goes on. One it did not give the call - it
    // came as the call left signal handling, or no signal thread runs in
    // this process - the call takes itself.
    ended_.store(true, std::memory_order_release);
    wait_for_signal_reader(ctrl_c, sigterm);
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = signal_.has_value();
    }
    if (!taken) {
        const SignalKind kind = ctrl_c != ctrl_c_seen_ ? SignalKind::CtrlC : SignalKind::Sigterm;
        sys::print_line(received_line(kind));
        take(kind);
    }
    ctrl_c_seen_ = ctrl_c;
    sigterm_seen_ = sigterm;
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

std::optional<SignalKind> CallSignals::signal_taken() {
    look();
    std::lock_guard lock(mutex_);
    return signal_;
}

void CallSignals::end(std::optional<std::string> cause) {
    if (cause) {
        std::lock_guard lock(mutex_);
        if (!cause_) cause_ = std::move(cause);
    }
    // Pairs with the acquire load of ending().
    ended_.store(true, std::memory_order_release);
    stop_running();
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
    if (registration_ != 0 && sys::process_token() == generation_) leave_signal_handling(registration_);
    // What came until the handlers went is the call's.
    look();
    closed_ = true;
}

void CallSignals::nodes_shut_down() {
    // Pairs with the acquire load of nodes_are_shut_down().
    if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
    // The forced exits waiting for the call look again.
    if (registration_ != 0 && !closed_ && sys::process_token() == generation_) forced_exit_holds_changed();
}

void CallSignals::set_forced_exit_cleanup(std::function<void()> cleanup) {
    std::lock_guard lock(mutex_);
    cleanup_ = std::move(cleanup);
}

std::function<void()> CallSignals::forced_exit_cleanup() {
    std::lock_guard lock(mutex_);
    return cleanup_;
}

void CallSignals::set_unfinished_node(std::function<std::optional<std::string>()> query) {
    std::lock_guard lock(mutex_);
    unfinished_node_ = std::move(query);
}

std::function<std::optional<std::string>()> CallSignals::unfinished_node() {
    std::lock_guard lock(mutex_);
    return unfinished_node_;
}

std::shared_ptr<void> CallSignals::hold_forced_exits(std::string node) {
    if (registration_ == 0 || sys::process_token() != generation_) return nullptr;
    return tavik::hold_forced_exits(registration_, std::move(node));
}

std::optional<CallSignals::Steady::time_point> CallSignals::forced_exit_due(Steady::time_point signalled,
                                                                            Steady::duration delay) {
    std::lock_guard lock(mutex_);
    if (initialising_) return std::nullopt;
    return std::max(signalled, init_returned_at_) + delay;
}

CallSignals::Initialising::Initialising(CallSignals* call)
    : call_(call && !call->closed_ ? call : nullptr), outer_(t_initialising) {
    t_initialising = this;
    if (!call_ || !call_->takes_signals()) return;
    {
        std::lock_guard lock(call_->mutex_);
        call_->initialising_ = true;
    }
    forced_exit_holds_changed();
}

CallSignals::Initialising::~Initialising() {
    t_initialising = outer_;
    if (!call_ || !call_->takes_signals()) return;
    {
        std::lock_guard lock(call_->mutex_);
        call_->initialising_ = false;
        call_->init_returned_at_ = Steady::now();
    }
    forced_exit_holds_changed();
}

bool CallSignals::Initialising::may_begin() {
    Initialising* const i = t_initialising;
    if (!i || !i->call_ || !i->call_->ending()) return true;
    i->declined_ = true;
    return false;
}

}  // namespace tavik
