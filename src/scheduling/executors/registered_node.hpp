// RegisteredNode: the scheduler's record of one admitted node - the node
// itself with its registration, statistics, failure handling and run flags.
// It moves whole between the scheduler and an executor thread; whichever
// thread holds it is the only one that touches it (its health is also read
// from other threads, hence atomic).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/mono_time.hpp"
#include "core/node.hpp"
#include "core/node_health.hpp"
#include "core/node_info.hpp"
#include "core/node_policies.hpp"
#include "scheduling/executors/execution_class.hpp"
#include "scheduling/executors/node_registration.hpp"
#include "scheduling/executors/node_timing_stats.hpp"
#include "scheduling/executors/rate_grid.hpp"
#include "scheduling/recording/tick_recorder.hpp"
#include "scheduling/safety/budget_policy.hpp"
#include "scheduling/safety/failure_policy.hpp"
#include "scheduling/safety/subscription_freshness.hpp"

namespace tavik {

// An atomic health byte that can move with its record (moves happen only
// while no other thread can see it). A stored value above 3 reads Healthy.
class AtomicHealth {
public:
    AtomicHealth() = default;
    AtomicHealth(AtomicHealth&& o) noexcept : v_(o.v_.load(std::memory_order_relaxed)) {}
    AtomicHealth& operator=(AtomicHealth&& o) noexcept {
        v_.store(o.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    // Release/acquire: other threads read the health a tick thread stores.
    NodeHealthState load() const noexcept { return health_from_byte(v_.load(std::memory_order_acquire)); }
    void store(NodeHealthState h) noexcept { v_.store(static_cast<uint8_t>(h), std::memory_order_release); }

private:
    std::atomic<uint8_t> v_{0};
};

// The kinds of diagnostic line an executor limits to one per node and
// second: the slots of RegisteredNode's report times and suppressed counts.
enum class RtReport : uint8_t {
    DeadlineMiss = 0,
    BudgetViolation = 1,
    EnterSafeState = 2,
    LeaveSafeState = 3,
    Probe = 4,  // a probe tick of a node held back by its health
};
inline constexpr size_t kRtReportKinds = 5;

// What a node whose restart failed does next (see retry_restart).
enum class RestartRetry : uint8_t { Ready, Waiting, StopRun };

struct RegisteredNode {
    using Nanos = std::chrono::nanoseconds;

    std::optional<double> rate_hz;
    std::optional<size_t> core;
    std::shared_ptr<TickRecorder> recorder;  // also held by the session that made it
    std::optional<NodeInfo> info;
    std::vector<std::unique_ptr<SubscriptionFreshness>> freshness;
    ExecutionClass execution_class;
    std::optional<int32_t> rt_priority;
    std::optional<FailureHandler> failure_handler;
    std::optional<MonoInstant> last_dispatch_at;  // when the last tick was prepared (nodes with a rate)
    RateGrid rate_grid;                           // when it is next due (its thread's loop time)
    std::optional<ClockInstant> last_tick_clock;  // the scheduler clock at its previous tick
    std::optional<Nanos> budget;
    std::optional<Nanos> deadline;
    std::optional<Nanos> watchdog;
    // The time-out the safety monitor watches it with (its own watchdog, or
    // the scheduler's for a real-time node), set when it is registered there.
    std::optional<Nanos> watched_with;
    NodeTimingStats timing;
    std::unique_ptr<Node> node;
    std::shared_ptr<const std::string> name;  // control characters escaped
    uint64_t probe_counter = 0;               // cycles counted while suppressed by health
    // Rate limiting of the executors' diagnostics, per kind of line (RtReport).
    std::array<uint64_t, kRtReportKinds> report_times_ns{};
    std::array<uint32_t, kRtReportKinds> suppressed_reports{};
    uint32_t order = 0;
    bool initialized = false;
    uint64_t initialized_in = 0;  // the process whose init left it initialised (sys::process_token)
    bool is_rt = false;
    bool stopped = false;       // never ticked again
    bool skip_next = false;     // one-shot: skip the next due tick
    bool in_safe_mode = false;  // held in its safe state by the SafeMode miss policy
    bool sched_deadline = false;
    bool no_alloc = false;
    bool shut_down = false;        // shutdown() already ran during the run
    bool shut_down_at_run_end = false;  // the next run (or tick_once) initialises it again
    bool restart_pending = false;  // a restart's init failed: init again before ticking
    bool ended_run = false;        // its failure policy stopped it and ended the run
    bool safety_registered = false;  // its watchdog and budget are known to the safety monitor
    BudgetPolicy budget_enforcement = BudgetPolicy::None;
    Miss on_miss = Miss::Warn;
    AtomicHealth health;

    // The record of a validated registration admitted under `name` (the
    // node's name with control characters escaped).
    static RegisteredNode admit(NodeRegistration reg, std::string name, MonoInstant now = mono_now());

    const std::string& node_name() const noexcept { return *name; }

    // Its init succeeded in this process.
    void mark_initialized() noexcept;
    // Initialised, by this process: a fork() child's copy of a node its
    // parent initialised is not (it is the parent's to shut down).
    bool initialized_here() const noexcept;
    // Initialised by another process: a fork() child's copy of a node its
    // parent initialised.
    bool initialized_elsewhere() const noexcept { return initialized && !initialized_here(); }

    // Runs the failure policy after a failed tick (FailureAction of the
    // handler): re-initialise on Restart; on Stop and GiveUp safe state,
    // the node stopped (ended_run, its state Crashed with the last error)
    // and true ("stop the run"). Without a policy nothing happens. A restart
    // whose init fails drives the node to its safe state and leaves it
    // waiting (restart_pending) for its back-off.
    bool apply_failure_policy_after_panic(MonoInstant now = mono_now());

    // For a node waiting after a failed restart: Waiting during the back-off;
    // then init again - Ready when it succeeds, else the failure is counted
    // (a new back-off, or StopRun once the policy gives up, the node then
    // stopped as above). Ready at once for any other node.
    RestartRetry retry_restart(MonoInstant now = mono_now());

    // Counts one cycle of a node held back by its health (Unhealthy or
    // Isolated); true on every 100th, its probe tick.
    bool probe_cycle() noexcept { return ++probe_counter % kProbeInterval == 0; }
    static constexpr uint64_t kProbeInterval = 100;

    // 1/rate_hz for a node with a rate (clamped to the largest duration),
    // else `default_period`.
    Nanos period_or(Nanos default_period) const noexcept;
};

// A tick of `node` starts at `now` (dispatch bookkeeping): its node
// information's tick start, and a node still Uninitialized moves through
// Initializing to Running.
void mark_tick_started(RegisteredNode& node, MonoInstant now = mono_now());

// The tick context of one tick of a node: taken where the tick is prepared,
// entered on the thread that runs it.
struct TickStart {
    std::shared_ptr<const std::string> name;
    std::optional<std::chrono::nanoseconds> budget;
    uint64_t tick = 0;                    // the node's ticks before this one
    std::chrono::nanoseconds period{0};   // the step the tick reports (time_dt)
    std::chrono::nanoseconds elapsed{0};  // the scheduler clock's elapsed time at the start
    ClockInstant now = 0;                 // the scheduler clock at the start
};

// A tick of `node` starting at `at` on the scheduler clock (one reading: a
// clock's elapsed time is its now on the same axis), stepping `period`.
TickStart tick_start_at(const RegisteredNode& node, ClockInstant at, std::chrono::nanoseconds period);

// Sets the calling thread's node log context and tick context for `start`.
void enter_tick(const TickStart& start, const std::shared_ptr<Clock>& clock);

// The step of a tick of `node` at `at` on the scheduler clock: the time since
// its previous tick on that clock (`at` becomes the previous tick), or
// `first` when it has none.
std::chrono::nanoseconds step_since_previous_tick(RegisteredNode& node, ClockInstant at,
                                                  std::chrono::nanoseconds first);

// What time_dt() reports for a tick: the node's period (or else the default
// period), or the time since the node's previous tick (its period for the
// first one).
enum class TickStep : uint8_t { Period, SincePrevious };

// enter_tick for a tick of `node` starting now on `clock` (its elapsed time
// read once), stepping as `step` says.
void set_node_tick_context(RegisteredNode& node, const std::shared_ptr<Clock>& clock,
                           std::chrono::nanoseconds default_period, TickStep step = TickStep::Period);

// Calls node.enter_safe_state() / shutdown() / init() under panic capture.
// enter_safe_state: true when it panicked. init: the failure's text
// (an error's display text, or "init() panicked"), nothing on success.
bool guarded_enter_safe_state(Node& node) noexcept;
std::optional<std::string> guarded_init(Node& node) noexcept;

// The end of a run for an initialised node: its state becomes Stopped (a
// node stopped with a Crashed or Error state keeps the state that says why)
// and its shutdown() runs, under panic capture with the thread's node
// context set to it, unless it ran during the run already; the next run
// initialises it again. What shutdown() returned (a panic is a
// ShutdownPanic error; success when it did not run now).
TResult<> shut_down_after_run(RegisteredNode& node);

}  // namespace tavik
