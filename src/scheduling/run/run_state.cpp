// RunState's cycle count, pacing, loop-period adjustment, start hooks,
// dispatch pool, the call's process, check between waits and run end.
#include "scheduling/run/run_state.hpp"

#include <utility>

#include "core/tick_position.hpp"
#include "sys/current_pid.hpp"
#include "sys/step_lock.hpp"

namespace tavik {

// next_deadline_ reads time_->now(), which works because time_ is declared first among the members
// and so is initialised before it; the pacing grid starts at construction time.
RunState::RunState(std::shared_ptr<LoopTime> time)
    : time_(std::move(time)),
      running_(std::make_shared<RunFlag>(true)),
      shared_tick_count_(std::make_shared<std::atomic<uint64_t>>(0)),
      shared_set_backs_(std::make_shared<std::atomic<uint64_t>>(0)),
      next_deadline_(time_->now()) {}

void RunState::set_tick_count(uint64_t tick) {
    // Decided before the overwrite: moving from 5 to 3 is a set-back, but 5 to 5 or 5 to 6 is not.
    // Forward moves only do a relaxed store; a set-back bumps set_backs_ and publishes count and
    // set-back count together.
    const bool back = tick < tick_count_;
    tick_count_ = tick;
    if (!back) {
        shared_tick_count_->store(tick, std::memory_order_relaxed);
        return;
    }
    set_backs_ += 1;
    write_tick_set_back(*shared_tick_count_, *shared_set_backs_, tick, set_backs_);
}

// Going through set_tick_count keeps the shared copy in step: at 7 it stores 8 and returns 7.
uint64_t RunState::advance_tick_count() {
    const uint64_t before = tick_count_;
    set_tick_count(before + 1);
    return before;
}

// With a 10 ms period and the deadline at 100: at 95 it sleeps 5 and moves the deadline to 110. At
// 105 it sleeps 0 with no overrun. At 125 the next deadline of 110 has already passed, so it
// becomes 135 and counts one overrun.
RunState::Nanos RunState::sleep_to_next(Nanos period) {
    const MonoInstant t = now();
    const Nanos sleep = next_deadline_ > t ? std::chrono::duration_cast<Nanos>(next_deadline_ - t) : Nanos(0);
    MonoInstant next = next_deadline_ + period;
    if (next <= t) {
        next = t + period;
        overruns_ += 1;
    }
    next_deadline_ = next;
    return sleep;
}

bool RunState::adjust_tick_period(Nanos period) {
    // The comparison is with the last adjusted period, not tick_period_, because set_tick_period
    // leaves announced_period_ unchanged.
    const bool announce = period != announced_period_;
    announced_period_ = period;
    tick_period_ = period;
    return announce;
}

std::vector<RunState::StartHook> RunState::take_start_hooks() {
    std::vector<StartHook> hooks = std::move(start_hooks_);
    // Clearing after the move makes sure no hook stays behind, since a moved-from vector is only
    // valid, not guaranteed empty.
    start_hooks_.clear();
    return hooks;
}

void RunState::drop_guards() {
    while (!start_guards_.empty()) start_guards_.pop_back();
}

DispatchPool& RunState::dispatch_pool() {
    if (!dispatch_pool_) dispatch_pool_ = std::make_unique<DispatchPool>();
    return *dispatch_pool_;
}

void RunState::begin_call() noexcept { call_generation_ = sys::process_token(); }

bool RunState::forked_during_call() const noexcept {
    return call_generation_ != 0 && sys::process_token() != call_generation_;
}

void RunState::set_wait_check(WaitCheck check, Nanos interval) {
    wait_check_ = std::move(check);
    wait_check_interval_ = interval;
    // Resetting to the epoch makes the check due on the first run_wait_check.
    next_wait_check_ = MonoInstant{};
}

std::optional<MonoInstant> RunState::next_wait_check() const {
    if (!wait_check_) return std::nullopt;
    return next_wait_check_;
}

std::optional<std::string> RunState::run_wait_check(MonoInstant now) {
    if (!wait_check_ || now < next_wait_check_) return std::nullopt;
    // The next due time counts from this call's now, so a late check does not cause catch-up runs.
    next_wait_check_ = now + wait_check_interval_;
    // The check runs the program's code (its signal handlers, which may take
    // the interpreter lock and fork): between two steps of the call.
    const sys::BetweenSteps between;
    return wait_check_();
}

void RunState::settle_stop_reason(std::optional<std::string> graver, std::optional<std::string> call_cause) {
    if (graver) {
        last_stop_reason_ = std::move(*graver);
    } else if (stop_cause_) {
        last_stop_reason_ = *stop_cause_;
    } else if (call_cause) {
        last_stop_reason_ = std::move(*call_cause);
    } else {
        last_stop_reason_ = kNormalShutdown;
    }
    // The stop cause is dropped whichever branch won, so it cannot leak into the next run.
    stop_cause_.reset();
}

void RunState::settle_late_cause(std::string call_cause) {
    if (!ended_abnormally()) last_stop_reason_ = std::move(call_cause);
}

bool RunState::ended_abnormally() const { return !last_stop_reason_.empty() && last_stop_reason_ != kNormalShutdown; }

}  // namespace tavik
