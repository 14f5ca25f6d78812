// RunState: where a scheduler stands in time and in its runs - the loop's
// monotonic time and the clock the nodes read, the running flag, the cycle
// count, the loop period and its pacing grid, the once-only preparation and
// records, the hooks run at loop start and what they keep until the run
// ends (their guards, the ready dispatch's worker threads), the signal state
// of the call under way, the check its thread makes between waits, and why
// a run ended.
//
// Its rules:
// - the running flag is made once, with the run state, and shared with the
//   Python layer, signal handling, executors and node adapters: it is never
//   replaced, only stored to (stop(), or a re-arm through running());
// - the tick count and the copy the executor threads read (relaxed) always
//   agree: every change goes through set_tick_count / advance_tick_count,
//   which counts each that sets it back and publishes the count of them
//   with it (core/tick_position.hpp);
// - the scheduler is prepared once: finalized() stays true once marked;
// - start hooks are taken once each; the guards they return are kept until
//   drop_guards at the run's end;
// - the ready dispatch's worker threads are made when a dispatch first needs
//   them and joined when the run stops (release_dispatch_pool);
// - a latched emergency stop is acted on once, and the black box gets one
//   start record, in the scheduler's life; a loop-period adjustment is
//   announced once for each new period;
// - a stop cause lasts for the run it ended: the run's end settles why the
//   run ended from it, or from what ended its call (a signal, a signal
//   handler's exception), unless an emergency stop or a node's failure
//   policy ended it, and drops it;
// - a call (a run, tick_once, the end of the nodes left initialised) notes
//   its process when it begins: a process forked by a node's callback on
//   the calling thread comes back into the call as a copy of it, which
//   leaves the call without running or removing anything more of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/loop_time.hpp"
#include "core/mono_time.hpp"
#include "core/run_flag.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/run/call_signals.hpp"
#include "scheduling/run/dispatch_pool.hpp"

namespace tavik {

class Scheduler;

class RunState {
public:
    using Nanos = std::chrono::nanoseconds;
    // Called once at loop start; what it returns is kept until the run ends.
    using StartHook = std::function<std::shared_ptr<void>(Scheduler&)>;

    // On the monotonic time `time` (not null): the running flag set, tick 0,
    // a 10 ms period and the pacing grid anchored at now; no clock until
    // set_clock.
    explicit RunState(std::shared_ptr<LoopTime> time);
    RunState(RunState&&) noexcept = default;
    RunState& operator=(RunState&&) noexcept = default;

    // --- time and clock
    MonoInstant now() const { return time_->now(); }
    const std::shared_ptr<LoopTime>& time() const { return time_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    void set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

    // --- the running flag
    const RunningFlag& running() const { return running_; }
    bool is_running() const { return running_->load(std::memory_order_acquire); }
    // Pairs with the acquire loads of every executor thread and the loop.
    void stop() { running_->store(false, std::memory_order_release); }

    // --- cycle count
    uint64_t tick_count() const { return tick_count_; }
    // A count below the one there is sets it back, and counts as a set-back.
    void set_tick_count(uint64_t tick);
    // Counts one cycle; the count before it.
    uint64_t advance_tick_count();
    // The count as executor threads read it (relaxed).
    const std::shared_ptr<std::atomic<uint64_t>>& shared_tick_count() const { return shared_tick_count_; }
    // How often the count was set back so far, and the word executor threads
    // read it by with the count (core/tick_position.hpp).
    uint64_t set_backs() const { return set_backs_; }
    const std::shared_ptr<std::atomic<uint64_t>>& shared_set_backs() const { return shared_set_backs_; }

    // --- loop period
    Nanos tick_period() const { return tick_period_; }
    void set_tick_period(Nanos period) { tick_period_ = period; }
    // The period shortened to `period` for a node's rate; true when it
    // differs from the one the last such adjustment set (run preparation
    // repeats an adjustment made when a node was added: it is announced once).
    bool adjust_tick_period(Nanos period);

    // --- pacing: absolute deadlines one period apart
    void arm_pacing(MonoInstant first_deadline) { next_deadline_ = first_deadline; }
    // The time left until the current deadline (0 when it has passed), and
    // moves the deadline one `period` on; a cycle that fell a whole period
    // behind re-anchors the grid at now and counts an overrun.
    Nanos sleep_to_next(Nanos period);
    MonoInstant next_deadline() const { return next_deadline_; }
    uint64_t overruns() const { return overruns_; }  // cycles that fell a whole period behind

    // --- once-only marks
    bool first_cycle_done() const { return first_cycle_done_; }
    void mark_cycle_done() { first_cycle_done_ = true; }
    bool finalized() const { return finalized_; }
    void mark_finalized() { finalized_ = true; }
    // The black box holds a start record of this scheduler.
    bool start_recorded() const { return start_recorded_; }
    void mark_start_recorded() { start_recorded_ = true; }
    // True the first time only: the latched emergency stop is acted on once.
    bool claim_emergency_stop() noexcept { return !std::exchange(estop_handled_, true); }
    // True the first time only: tick_once says once why it ticks nothing.
    bool claim_refused_cycle_note() noexcept { return !std::exchange(refused_cycle_noted_, true); }

    // --- loop-start hooks and the guards they return
    void add_start_hook(StartHook hook) { start_hooks_.push_back(std::move(hook)); }
    bool has_start_hooks() const { return !start_hooks_.empty(); }
    // The hooks added so far, in order; none remain.
    std::vector<StartHook> take_start_hooks();
    void keep_guard(std::shared_ptr<void> guard) { start_guards_.push_back(std::move(guard)); }
    // Releases the guards, the last kept first.
    void drop_guards();
    size_t guard_count() const { return start_guards_.size(); }

    // --- the ready dispatch's worker threads
    // The pool, made on first call.
    DispatchPool& dispatch_pool();
    // The pool if a dispatch has made it this run, or null.
    const DispatchPool* dispatch_pool_if_made() const noexcept { return dispatch_pool_.get(); }
    // Joins the pool's threads (the run stops); a fork() child's copy joins
    // none, they are its parent's.
    void release_dispatch_pool() noexcept { dispatch_pool_.reset(); }

    // --- the process of the call under way
    void begin_call() noexcept;
    // True in a process that a node's callback forked during the call: the
    // call, its nodes and its files are the parent's.
    bool forked_during_call() const noexcept;

    // --- what tells a tick on the loop's thread that its run is told to
    // stop (core/run_flag.hpp); null outside a run's loop (a single cycle)
    const RunStop* loop_stop() const { return loop_stop_; }
    void set_loop_stop(const RunStop* stop) { loop_stop_ = stop; }

    // --- the signal state of the call under way (call_signals.hpp); null between calls
    const std::shared_ptr<CallSignals>& call() const { return call_; }
    void set_call(std::shared_ptr<CallSignals> call) { call_ = std::move(call); }
    std::shared_ptr<CallSignals> take_call() { return std::exchange(call_, nullptr); }

    // --- the check between waits
    // What the loop's thread runs between its waits while a run lasts, at
    // least once per interval (the Python layer runs the interpreter's
    // pending signal handlers in it); a stop cause it returns ends the run's
    // call.
    using WaitCheck = std::function<std::optional<std::string>()>;
    // Sets the check (an empty one: none) to run every `interval`, due at
    // once.
    void set_wait_check(WaitCheck check, Nanos interval);
    // When the check is next due; nothing without a check.
    std::optional<MonoInstant> next_wait_check() const;
    // Runs the check if one is set and due at `now`; its stop cause, if any.
    std::optional<std::string> run_wait_check(MonoInstant now);

    // --- why a run ended
    // The stop reason of a run nothing else ended.
    static constexpr std::string_view kNormalShutdown = "Normal shutdown";
    // Something of the run's own ends it (a failed ready dispatch), for `cause`.
    void set_stop_cause(std::string cause) { stop_cause_ = std::move(cause); }
    // The run ends: why is `graver` (an emergency stop or a node's failure
    // policy) when given, else the run's stop cause, else what ended its
    // call (`call_cause`: a signal, a signal handler's exception), else
    // "Normal shutdown". The stop cause goes with the run.
    void settle_stop_reason(std::optional<std::string> graver, std::optional<std::string> call_cause = std::nullopt);
    // What ended the call came after the run's end settled (a signal during
    // its last steps or its return): it is why the run ended, unless
    // something else already was.
    void settle_late_cause(std::string call_cause);
    // Why the last run ended, as its stop record says; empty before any.
    const std::string& last_stop_reason() const noexcept { return last_stop_reason_; }
    // The last run ended otherwise than by a normal shutdown.
    bool ended_abnormally() const;

private:
    std::shared_ptr<LoopTime> time_;
    std::shared_ptr<Clock> clock_;
    RunningFlag running_;
    uint64_t tick_count_ = 0;
    std::shared_ptr<std::atomic<uint64_t>> shared_tick_count_;
    uint64_t set_backs_ = 0;
    std::shared_ptr<std::atomic<uint64_t>> shared_set_backs_;
    Nanos tick_period_{10'000'000};
    MonoInstant next_deadline_;
    uint64_t overruns_ = 0;
    bool first_cycle_done_ = false;
    bool finalized_ = false;
    std::vector<StartHook> start_hooks_;
    std::vector<std::shared_ptr<void>> start_guards_;
    std::shared_ptr<CallSignals> call_;
    const RunStop* loop_stop_ = nullptr;
    WaitCheck wait_check_;
    Nanos wait_check_interval_{0};
    MonoInstant next_wait_check_{};
    Nanos announced_period_{0};  // the period the last adjustment set
    bool start_recorded_ = false;
    bool estop_handled_ = false;
    bool refused_cycle_noted_ = false;
    std::unique_ptr<DispatchPool> dispatch_pool_;
    // The process token (sys/current_pid.hpp) of the call's process; 0
    // before the first call.
    uint64_t call_generation_ = 0;
    std::optional<std::string> stop_cause_;
    std::string last_stop_reason_;
};

}  // namespace tavik
