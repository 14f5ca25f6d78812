// What every executor thread does around one tick of a node it owns: the
// gates it shares, the tick itself (tick context set, panic captured,
// duration measured) and the bookkeeping after it (timing statistics,
// profiler, recorder, node information, failure handler, watchdog, health,
// black box, on_error, failure policy). There is no way back to the
// scheduler's thread: the owning thread does all of it itself.
//
// Executor threads only try the profiler and black box locks and drop the
// record when another thread holds the lock, so no executor ever waits
// behind the scheduler's black-box write.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/mono_time.hpp"
#include "core/panic.hpp"
#include "core/tick_position.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "scheduling/executors/shared_monitors.hpp"

namespace tavik {

// How one executor reports: its tag in failure texts ("[Compute]") and whether a panic in on_error is reported through
// the diagnostics ring instead of the console.
struct TickPath {
    std::string_view tag;
    bool on_error_to_ring = false;
};

// One finished tick: the captured failure (if any), the node's index in its
// executor's list, when tick() was called and how long that call took, and
// whether a pool thread ran it for the thread that settles it
// (tick_handoff.hpp). A skipped one never called tick() (begin_recorded_tick
// refused it): it counts neither as ticked nor as failed.
struct TickResult {
    std::optional<PanicPayload> panic;
    size_t index = 0;
    MonoInstant started;
    std::chrono::nanoseconds duration{0};
    bool handed_out = false;
    bool skipped = false;
};

// The failure handler's gate and a pending restart: Closed while a Restart or
// Skip back-off lasts, or while a node whose restart failed waits to be
// initialised again (which this call tries once the back-off is over);
// StopRun when such a node's policy gives up.
enum class Gate : uint8_t { Open, Closed, StopRun };
Gate failure_gate(RegisteredNode& node, MonoInstant now = mono_now());

// The due test of the compute and asynchronous-I/O cycles: initialised, not
// stopped, not held back by the failure gate, a node with a rate due on its
// own rate grid at `cycle_start` (up to `early` before its slot, half the
// cycle's period, as on the scheduler's thread), and - while shedding - an
// order below 200. A set skip_next is consumed by the first cycle that finds
// the node due otherwise: the node skips that cycle.
// An isolated node is held back as health_admits says.
bool due_for_cycle(RegisteredNode& node, MonoInstant cycle_start, std::chrono::nanoseconds early, bool shedding,
                   const RunningFlag& running, const SharedMonitors& monitors);

// A due node is dispatched at `at`: its rate grid takes the slot and its
// last dispatch is `at` (nodes with a rate).
void mark_dispatched(RegisteredNode& node, MonoInstant at);

// On an executor's thread about to tick a node: the node's recorder (while
// its scheduler records) begins the tick at the scheduler's tick count, read
// once. False, with nothing begun, when the recorder refuses that tick (the
// last tick count there is): the node skips it, as the scheduler's loop runs
// no cycle there, so that what it sends is what its recording holds.
bool begin_recorded_tick(RegisteredNode& node, const SharedMonitors& monitors);

// On the thread about to tick a dispatched node of the compute or
// asynchronous-I/O executor: its recorder begins the tick
// (begin_recorded_tick), its tick starts in its node information
// (mark_tick_started) and runs (run_job, stepping since the previous one);
// a skipped result when the recorder refused the tick.
TickResult run_pooled_tick(size_t index, RegisteredNode& node, const SharedMonitors& monitors);

// The health gate, for a node otherwise due to tick: an Isolated node - by
// the degradation ladder on its own thread, or by a watchdog through the
// control map - ticks only in every 100th such cycle (its probe tick, with a
// "[HEALTH] probe tick ..." line in the diagnostics ring), as the scheduler's
// own thread ticks its isolated nodes. False when the node is held back.
bool health_admits(RegisteredNode& node, const SharedMonitors& monitors);

// Whether a line of `kind` about `node` may go to the diagnostics ring now
// (one per node, kind and second); `suffix` then counts the lines held back
// before it.
bool admit_report(RegisteredNode& node, RtReport kind, SuppressedSuffix& suffix) noexcept;

// How a fork() child ends where a node's callback forked it on a thread of
// the runtime's (an executor's) and returned there: set once by the layer
// that runs the nodes' code (the Python layer's ends it as a program ends:
// its interpreter finalises on that thread, then it exits). It never
// returns. Without one the child ends at once with status 0.
using ForkedChildEnd = void (*)() noexcept;
void set_forked_child_end(ForkedChildEnd end) noexcept;

// `node`'s `callback` ("tick", "init", ...) forked the process and has
// returned in the child, on a thread of the runtime's: says so on the
// console and ends the child (above). It never ticks the parent's nodes.
[[noreturn]] void end_forked_child(std::string_view node, std::string_view callback) noexcept;

// The tick on the calling thread under the node's tick context, stepping as
// `step` says. With `mark_alloc` the allocation-context markers are set
// around it. A tick that forked the process and returns in the child ends
// the child there (end_forked_child).
TickResult run_job(size_t index, RegisteredNode& node, const SharedMonitors& monitors, bool mark_alloc = false,
                   TickStep step = TickStep::Period) noexcept;

// Timing statistics, profiler and recorder end_tick for a tick of `d`.
void record_tick_timing(RegisteredNode& node, std::chrono::nanoseconds d, const SharedMonitors& monitors);

// After a tick `r` that returned: watchdog feed (watched nodes), node
// information, failure handler success. False when the tick outlasted three
// watchdog time-outs instead: the hang the watchdog caught
// (primitives::note_hung_tick) is no successful tick, nor is one that
// returned after its run had left this thread behind
// (primitives::note_late_tick; a tick a pool thread gave back in time is not
// this thread's to judge so); a tick its node cut short to end the run
// (Node::tick_cut_short) counts as nothing.
bool settle_success(RegisteredNode& node, const TickResult& r, const SharedMonitors& monitors);

// After a tick that threw: profiler failure, node information (health
// Unhealthy after more than two failures in a row), black box, on_error, and
// the failure policy. True when the policy stops the run; the running flag is
// then already cleared.
bool settle_panic(RegisteredNode& node, const PanicPayload& payload, const SharedMonitors& monitors,
                  const TickPath& path, const RunningFlag& running);

// The per-result bookkeeping of the compute and asynchronous-I/O executors:
// timing, registry slot, then the success or failure branch (none of it for a
// skipped tick). True when the failure policy stopped the run.
bool finish_pooled_tick(RegisteredNode& node, const TickResult& result, const SharedMonitors& monitors,
                        const TickPath& path, const RunningFlag& running);

// The recorder's tick number for executor ticks: the scheduler's tick count,
// with how often it was set back.
TickPosition scheduler_tick(const SharedMonitors& monitors) noexcept;

}  // namespace tavik
