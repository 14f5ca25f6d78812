// RunState: where a scheduler stands in time and in its runs - the loop's
// monotonic time and the clock the nodes read, the running flag, the cycle
// count, the loop period and its pacing grid, the once-only preparation,
// the hooks run at loop start and what they keep until the run ends, and the
// signal handling of the current run.
//
// Its rules:
// - the running flag is made once, with the run state, and shared with the
//   Python layer, signal handling, executors and node adapters: it is never
//   replaced, only stored to (stop(), or a re-arm through running());
// - the tick count and the copy the executor threads read (relaxed) always
//   agree: every change goes through set_tick_count / advance_tick_count;
// - the scheduler is prepared once: finalized() stays true once marked;
// - start hooks are taken once each; the guards they return are kept until
//   drop_guards at the run's end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/mono_time.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/run/loop_time.hpp"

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
    void set_tick_count(uint64_t tick);
    // Counts one cycle; the count before it.
    uint64_t advance_tick_count();
    // The count as executor threads read it (relaxed).
    const std::shared_ptr<std::atomic<uint64_t>>& shared_tick_count() const { return shared_tick_count_; }

    // --- loop period
    Nanos tick_period() const { return tick_period_; }
    void set_tick_period(Nanos period) { tick_period_ = period; }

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

    // --- loop-start hooks and the guards they return
    void add_start_hook(StartHook hook) { start_hooks_.push_back(std::move(hook)); }
    bool has_start_hooks() const { return !start_hooks_.empty(); }
    // The hooks added so far, in order; none remain.
    std::vector<StartHook> take_start_hooks();
    void keep_guard(std::shared_ptr<void> guard) { start_guards_.push_back(std::move(guard)); }
    // Releases the guards, the last kept first.
    void drop_guards();
    size_t guard_count() const { return start_guards_.size(); }

    // --- signal handling of the current run (0 between runs)
    uint64_t signal_registration() const { return signal_registration_; }
    void set_signal_registration(uint64_t registration) { signal_registration_ = registration; }

private:
    std::shared_ptr<LoopTime> time_;
    std::shared_ptr<Clock> clock_;
    RunningFlag running_;
    uint64_t tick_count_ = 0;
    std::shared_ptr<std::atomic<uint64_t>> shared_tick_count_;
    Nanos tick_period_{10'000'000};
    MonoInstant next_deadline_;
    uint64_t overruns_ = 0;
    bool first_cycle_done_ = false;
    bool finalized_ = false;
    std::vector<StartHook> start_hooks_;
    std::vector<std::shared_ptr<void>> start_guards_;
    uint64_t signal_registration_ = 0;
};

}  // namespace tavik
