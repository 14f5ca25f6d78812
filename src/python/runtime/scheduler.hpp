// The Python scheduler: what the Scheduler class, its node adapter, the node
// builder and the configuration class share.
//
// A Scheduler object holds its core scheduler in a poisonable slot, the core
// scheduler's running flag and a stop-request flag, both shared with every
// node adapter of the object, and the tick rate it reports. A run takes the
// core scheduler out of the slot for its whole length, so every method that
// needs it meanwhile answers at once instead of waiting.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "python/runtime/node.hpp"
#include "python/runtime/run_raised.hpp"
#include "scheduling/executors/execution_class.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/scheduler_config.hpp"
#include "scheduling/safety/failure_policy.hpp"

namespace tavik::py {

using CoreSlot = Guarded<std::unique_ptr<Scheduler>>;

struct SchedulerValue {
    RunningFlag running;  // the core scheduler's own flag
    Flag stop_requested;  // set by stop(): Python ticks are skipped
    RunRaisedSlot raised;  // what node callbacks raise that a run call raises again
    std::unique_ptr<CoreSlot> inner;
    double tick_rate = 100.0;
};

extern const ValueClass kScheduler;
extern const ValueClass kSchedulerConfig;
extern const ValueClass kNodeBuilder;
extern const ValueClass kMiss;
extern const ValueClass kPriority;
extern const ValueClass kRate;

inline SchedulerValue& scheduler_of(PyObject* o) { return unbox<SchedulerValue>(o); }

// What `read(core)` answers about the object's core scheduler, copied out
// under its lock; `out` stays empty while a run holds the scheduler. False
// with the error set (borrow refused, lock poisoned). Nodes that threads of
// ended runs have given back meanwhile are in its table again first.
template <class T, class Read>
bool read_core(PyObject* self, Read&& read, std::optional<T>* out) {
    SharedBorrow borrow(self);
    if (!borrow) return false;
    return scheduler_of(self).inner->with([&](std::unique_ptr<Scheduler>& core) {
        if (!core) return;
        core->nodes.take_back_late();
        out->emplace(read(static_cast<const Scheduler&>(*core)));
    });
}

// Runs `change(core)` on the object's core scheduler (a unique_ptr that holds
// one) under its lock, after taking back nodes given back as read_core does.
// False with the error set: RuntimeError `running_text` while a run holds the
// scheduler, or the poisoned-lock error.
template <class Change>
bool change_core(PyObject* self, const char* running_text, Change&& change) {
    bool running = false;
    if (!scheduler_of(self).inner->with([&](std::unique_ptr<Scheduler>& core) {
            if (core) {
                core->nodes.take_back_late();
                change(core);
            } else {
                running = true;
            }
        }))
        return false;
    if (running) PyErr_SetString(PyExc_RuntimeError, running_text);
    return !running;
}

// A new Scheduler object over `core`, reporting `tick_rate`.
PyObject* wrap_core(std::unique_ptr<Scheduler> core, double tick_rate);

// The options of one node, from Scheduler.add or the node builder.
struct NodeOptions {
    std::optional<double> rate, budget, deadline, watchdog;
    std::optional<std::uint64_t> core;
    std::optional<std::string> on_miss;
    std::optional<ExecutionClass> execution_class;
    std::optional<std::int32_t> priority;
    std::optional<FailurePolicy> failure_policy;
    std::uint32_t order = 0;
    bool rt = false;
    // Where `rate` came from, as the console names it: add's argument, or
    // the builder's ".rate()", which sets this too.
    const char* rate_source = "add(rate=)";
};

// Wraps `node` in an adapter and registers it with the scheduler object's
// core scheduler; false with the Python error set (nothing added).
bool add_node_internal(PyObject* scheduler, PyObject* node, const NodeOptions& options);

// The failure policy named `name` ("fatal", "restart", "skip", "ignore"), the
// counts and milliseconds given overriding the defaults; nothing with the
// RuntimeError set for another name.
std::optional<FailurePolicy> failure_policy_named(const std::string& name, std::optional<std::uint32_t> max_retries,
                                                  std::optional<std::uint64_t> backoff_ms,
                                                  std::optional<std::uint32_t> max_failures,
                                                  std::optional<std::uint64_t> cooldown_ms);

// The core configuration of a SchedulerConfig object.
SchedulerConfig to_core_config(PyObject* config);
double config_tick_rate(PyObject* config);

// A new NodeBuilder for `node` on the scheduler object.
PyObject* make_node_builder(PyObject* scheduler, PyObject* node);

// Adds time_now, time_dt, time_elapsed, time_tick, time_budget_remaining and
// time_rng_float to the module, in that order.
void register_time_functions(nb::module_& m);

// Nodes left initialised outside a run (tick_once's, and those a filtered
// or refused run did not shut down) are shut down at the end, in the process
// that ran them (scheduler_end.cpp). Under the interpreter lock.
// After every run call of the object: its nodes may be left initialised.
void note_left_nodes(PyObject* self) noexcept;
// The object's finalizer: shuts down the nodes it left initialised.
void shut_down_left_nodes(PyObject* self) noexcept;
// The object has replaced its core scheduler with a new one (__setstate__):
// the nodes the replaced one left initialised are shut down as the
// finalizer shuts them down, and the object's new core leaves none yet.
void shut_down_replaced_nodes(PyObject* self, Scheduler& replaced) noexcept;
// The object is deallocated: no longer noted.
void forget_left_nodes(PyObject* self) noexcept;
// Whether an object may have left nodes initialised.
bool left_nodes_noted() noexcept;
// Interpreter exit, once the runs still under way have ended: every noted
// object still alive shuts down the nodes it left initialised. What their
// shutdown raise (a SystemExit, a KeyboardInterrupt) ends `call` (the exit
// step's) and is answered, chained (a new reference), or nullptr.
PyObject* shut_down_all_left_nodes(const std::shared_ptr<CallSignals>& call) noexcept;

// Registers the exit step that stops every run in progress and waits for its
// threads before the interpreter finalises (once per process).
void register_run_shutdown();

// While one lives, the exit step waits (a bounded time) before it closes
// callbacks: held by a call that has taken the object's core scheduler out
// of its slot outside a run call (the end of the nodes it left initialised,
// which may come on any thread, also once the exit step has begun). Under
// the interpreter lock.
class ExitWaitsFor {
public:
    explicit ExitWaitsFor(const SchedulerValue& s) noexcept;
    ~ExitWaitsFor();
    ExitWaitsFor(const ExitWaitsFor&) = delete;
    ExitWaitsFor& operator=(const ExitWaitsFor&) = delete;

private:
    std::optional<std::uint64_t> id_;  // nothing without memory to enter it
};

}  // namespace tavik::py
