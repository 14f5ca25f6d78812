// Scheduler: construction from the arguments and an optional SchedulerConfig,
// the running state, stop(), the representation and pickling. Adding nodes
// is in scheduler_add.cpp, running in scheduler_run.cpp.
#include <fmt/format.h>

#include <algorithm>

#include "core/format.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/runtime/node_adapter.hpp"
#include "python/runtime/scheduler.hpp"

namespace tavik::py {
namespace {

const char* const kModule = "tavik._tavik";

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"config", "deterministic", "name", "cores", "max_deadline_misses",
                                        "verbose", "telemetry"};
    static const ArgSpec sig("Scheduler.__new__()", names, 0);
    PyObject* a[7];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;

    std::optional<SchedulerConfig> config;
    double tick_rate = 100.0;
    if (a[0] && a[0] != Py_None) {
        if (!is_value_instance(a[0], kSchedulerConfig)) {
            not_an_instance(a[0], "SchedulerConfig");
            add_param_note("config");
            return nullptr;
        }
        SharedBorrow borrow(a[0]);
        if (!borrow) return nullptr;
        config = to_core_config(a[0]);
        tick_rate = config_tick_rate(a[0]);
    }
    bool deterministic = false;
    if (a[1] && !arg(a[1], boolean(), &deterministic, "deterministic")) return nullptr;
    std::optional<std::string> name, telemetry;
    if (!arg_optional_string(a[2], &name, "name")) return nullptr;
    std::optional<std::vector<std::uint64_t>> cores;
    if (a[3] && a[3] != Py_None) {
        std::vector<std::uint64_t> list;
        if (!to_vector(a[3], Kind::U64, list)) {
            add_param_note("cores");
            return nullptr;
        }
        cores = std::move(list);
    }
    std::optional<std::uint64_t> max_misses;
    if (a[4] && a[4] != Py_None) {
        std::uint64_t v = 0;
        if (!arg(a[4], u64(), &v, "max_deadline_misses")) return nullptr;
        max_misses = v;
    }
    // Verbose output is on unless the caller turns it off.
    bool verbose = true;
    if (a[5] && !arg(a[5], boolean(), &verbose, "verbose")) return nullptr;
    if (!arg_optional_string(a[6], &telemetry, "telemetry")) return nullptr;

    std::unique_ptr<Scheduler> core;
    try {
        core = std::make_unique<Scheduler>();
        if (deterministic) {
            core->settings.deterministic = true;
            core->run_state.set_clock(std::make_shared<SimClock>());
        }
        if (name) core->settings.name = *name;
        if (cores) core->settings.rt_cores = sys::CpuList(cores->begin(), cores->end());
        if (telemetry) core->settings.telemetry_endpoint = *telemetry;
        if (!config) config.emplace();
        config->monitoring.verbose = verbose;
        core->settings.verbose = verbose;
        core->apply_config(std::move(*config));
        if (max_misses) core->settings.max_deadline_misses = std::max<std::uint64_t>(*max_misses, 1);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return wrap_core(std::move(core), tick_rate);
}

PyObject* is_running(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.is_running()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return bool_result(scheduler_of(self).running->load(std::memory_order_seq_cst));
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.stop()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SchedulerValue& s = scheduler_of(self);
    s.stop_requested->store(true, std::memory_order_seq_cst);
    // Pairs with the acquire loads of the loop and the executors.
    s.running->store(false, std::memory_order_seq_cst);
    Py_RETURN_NONE;
}

PyObject* node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node"};
    static const ArgSpec sig("Scheduler.node()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    return make_node_builder(self, a[0]);
}

PyObject* repr(PyObject* self) {
    std::optional<std::size_t> nodes;
    if (!read_core(self, [](const Scheduler& c) { return c.node_list().size(); }, &nodes)) return nullptr;
    // The rate in plain notation, never with an exponent: 0.0000001Hz.
    return str_result(fmt::format("Scheduler(nodes={}, tick_rate={}Hz)", nodes.value_or(0),
                                  display_float(scheduler_of(self).tick_rate)));
}

PyObject* getstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.__getstate__()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Py_BuildValue("{s:d}", "tick_rate_hz", scheduler_of(self).tick_rate);
}

// Replaces the object's core scheduler with a new one at the rate `state`
// gives, handing the replaced one to `old`; false with the error set.
bool replace_core(PyObject* self, PyObject* state, std::unique_ptr<Scheduler>& old) {
    ExclusiveBorrow borrow(self);
    if (!borrow) return false;
    if (!PyDict_Check(state)) {
        not_an_instance(state, "dict");
        add_param_note("state");
        return false;
    }
    PyObject* key = PyUnicode_FromString("tick_rate_hz");
    if (!key) return false;
    PyObject* value = PyDict_GetItemWithError(state, key);
    Py_DECREF(key);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing 'tick_rate_hz' in pickled state");
        return false;
    }
    Py_INCREF(value);  // its __float__ may change the dict
    const double rate = PyFloat_AsDouble(value);
    Py_DECREF(value);
    if (rate == -1.0 && PyErr_Occurred()) return false;
    std::unique_ptr<Scheduler> fresh;
    try {
        fresh = std::make_unique<Scheduler>();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // The rate, the flag and the scheduler change together, and only while no
    // run holds the scheduler: a run keeps the flag it started with, so a
    // flag replaced under it would leave stop() unable to end that run.
    // The old scheduler is dropped after the lock is released, for the same
    // reason.
    SchedulerValue& s = scheduler_of(self);
    return change_core(self, "Cannot restore pickled state while scheduler is running",
                       [&](std::unique_ptr<Scheduler>& core) {
                           s.tick_rate = rate;
                           s.running = fresh->run_state.running();
                           old = std::move(core);
                           core = std::move(fresh);
                       });
}

// Drops a core scheduler taken out of its object. Its telemetry's end waits
// (a bounded time) for the HTTP posts still under way, which a collector
// served by a Python thread of this program answers only while that thread
// may run: the wait is made with the interpreter lock released, unless the
// interpreter finalises (no other Python thread runs then). The rest of the
// core (its Python nodes) goes under the lock.
void let_go_of_core(std::unique_ptr<Scheduler> core) noexcept {
    if (core && core->monitors.telemetry && !interpreter_finalizing()) {
        PyThreadState* saved = release_interpreter();
        core->end_telemetry();
        reacquire_interpreter(saved);
    }
}

// The scheduler it replaces goes as a dropped object's does: the nodes it
// left initialised are shut down, then it is let go of.
PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"state"};
    static const ArgSpec sig("Scheduler.__setstate__()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The replaced scheduler goes last, after the borrow is given back: its
    // nodes' shutdown, and dropping its Python nodes (their __del__), may
    // use this object.
    std::unique_ptr<Scheduler> old;
    if (!replace_core(self, a[0], old)) return nullptr;
    if (old) shut_down_replaced_nodes(self, *old);
    let_go_of_core(std::move(old));
    Py_RETURN_NONE;
}

// Unpickling and copying make a new scheduler with the default arguments and
// restore the pickled state on it.
PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.__reduce__()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    PyObject* state = getstate(self, nullptr, 0, nullptr);
    if (!state) return nullptr;
    PyObject* out = Py_BuildValue("(O()N)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state);
    return out;
}

}  // namespace

// Running (scheduler_run.cpp) and adding (scheduler_add.cpp).
PyObject* scheduler_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_run_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_tick_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_tick_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Introspection (scheduler_queries.cpp) and node control (scheduler_control.cpp).
#define TAVIK_SCHEDULER_METHOD(fn) PyObject* fn(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
TAVIK_SCHEDULER_METHOD(scheduler_status)
TAVIK_SCHEDULER_METHOD(scheduler_has_node)
TAVIK_SCHEDULER_METHOD(scheduler_has_full_rt)
TAVIK_SCHEDULER_METHOD(scheduler_remove_node)
TAVIK_SCHEDULER_METHOD(scheduler_capabilities)
TAVIK_SCHEDULER_METHOD(scheduler_current_tick)
TAVIK_SCHEDULER_METHOD(scheduler_degradations)
TAVIK_SCHEDULER_METHOD(scheduler_safety_stats)
TAVIK_SCHEDULER_METHOD(scheduler_get_all_nodes)
TAVIK_SCHEDULER_METHOD(scheduler_get_node_info)
TAVIK_SCHEDULER_METHOD(scheduler_get_node_count)
TAVIK_SCHEDULER_METHOD(scheduler_get_node_names)
TAVIK_SCHEDULER_METHOD(scheduler_get_node_stats)
TAVIK_SCHEDULER_METHOD(scheduler_name)
TAVIK_SCHEDULER_METHOD(scheduler_set_node_rate)
TAVIK_SCHEDULER_METHOD(scheduler_set_tick_budget)
TAVIK_SCHEDULER_METHOD(scheduler_add_critical_node)
// Recording and replay (scheduler_recording.cpp).
TAVIK_SCHEDULER_METHOD(scheduler_is_recording)
TAVIK_SCHEDULER_METHOD(scheduler_is_replaying)
TAVIK_SCHEDULER_METHOD(scheduler_stop_recording)
TAVIK_SCHEDULER_METHOD(scheduler_list_recordings)
TAVIK_SCHEDULER_METHOD(scheduler_delete_recording)
TAVIK_SCHEDULER_METHOD(scheduler_replay_from)
TAVIK_SCHEDULER_METHOD(scheduler_add_replay)
TAVIK_SCHEDULER_METHOD(scheduler_start_at_tick)
TAVIK_SCHEDULER_METHOD(scheduler_stop_at_tick)
TAVIK_SCHEDULER_METHOD(scheduler_set_replay_speed)
TAVIK_SCHEDULER_METHOD(scheduler_set_replay_override)
#undef TAVIK_SCHEDULER_METHOD

namespace {

const PyMethodDef kMethods[] = {
    method("add", scheduler_add,
           "add($self, node, order=0, rate=None, rt=False, failure_policy=None, on_miss=None, budget=None, "
           "deadline=None)\n--\n\nAdd a node to the scheduler.\n\n"
           "node: an object with a `name` and init, tick and shutdown methods (an instance,\n"
           "not its class). order: lower ticks earlier. rate: in Hz (else the node's `rate`\n"
           "attribute). budget and deadline: in seconds (0.0005 is 500 microseconds). A rate\n"
           "without a class makes the node real-time, with a budget of 80 % and a deadline of\n"
           "95 % of its period unless given. failure_policy: 'fatal', 'restart', 'skip' or\n"
           "'ignore'. on_miss: one of the Miss texts."),
    method("node", node, "node($self, node)\n--\n\nStart building a node configuration (fluent API)."),
    method("run", scheduler_run, "run($self)\n--\n\nRun the scheduler indefinitely (until stop() or Ctrl+C)."),
    method("run_for", scheduler_run_for,
           "run_for($self, duration_seconds)\n--\n\nRun the scheduler for a specified duration (in seconds)."),
    method("tick", scheduler_tick,
           "tick($self, node_names)\n--\n\nRun specific nodes by name (continuously until stop())."),
    method("tick_for", scheduler_tick_for,
           "tick_for($self, node_names, duration_seconds)\n--\n\nRun specific nodes for a specified duration (in "
           "seconds)."),
    method("tick_once", scheduler_tick_once,
           "tick_once($self)\n--\n\nExecute exactly ONE tick cycle across all nodes, then return.\n\n"
           "Core `tick()` runs continuously (until stop); this calls core\n"
           "`tick_once()` for a single cycle."),
    method("stop", stop, "stop($self)\n--\n\nStop the scheduler."),
    method("is_running", is_running, "is_running($self)\n--\n\nCheck if the scheduler is running."),
    method("status", scheduler_status, "status($self)\n--\n\nGet scheduler status string."),
    method("has_node", scheduler_has_node, "has_node($self, name)\n--\n\nCheck if a node exists by name."),
    method("has_full_rt", scheduler_has_full_rt,
           "has_full_rt($self)\n--\n\nCheck if full real-time capabilities are available."),
    method("remove_node", scheduler_remove_node,
           "remove_node($self, name)\n--\n\nNot supported: a node cannot be removed at runtime, and a hidden "
           "node would keep executing."),
    method("capabilities", scheduler_capabilities, "capabilities($self)\n--\n\nGet runtime capabilities as a dict."),
    method("current_tick", scheduler_current_tick, "current_tick($self)\n--\n\nGet the current tick count."),
    method("degradations", scheduler_degradations,
           "degradations($self)\n--\n\nGet RT degradations as a list of dicts."),
    method("safety_stats", scheduler_safety_stats, "safety_stats($self)\n--\n\nGet safety statistics as a dict."),
    method("get_all_nodes", scheduler_get_all_nodes,
           "get_all_nodes($self)\n--\n\nGet list of all nodes with basic information."),
    method("get_node_info", scheduler_get_node_info,
           "get_node_info($self, name)\n--\n\nGet node order (execution priority)."),
    method("get_node_count", scheduler_get_node_count,
           "get_node_count($self)\n--\n\nGet count of all registered nodes."),
    method("get_node_names", scheduler_get_node_names, "get_node_names($self)\n--\n\nGet list of node names."),
    method("get_node_stats", scheduler_get_node_stats, "get_node_stats($self, node_name)\n--\n\nGet node statistics."),
    method("scheduler_name", scheduler_name, "scheduler_name($self)\n--\n\nGet the scheduler name."),
    method("set_node_rate", scheduler_set_node_rate,
           "set_node_rate($self, node_name, rate)\n--\n\nSet per-node rate control"),
    method("set_tick_budget", scheduler_set_tick_budget,
           "set_tick_budget($self, node_name, us)\n--\n\nSet tick budget for a node in microseconds."),
    method("add_critical_node", scheduler_add_critical_node,
           "add_critical_node($self, node_name, timeout_ms)\n--\n\nAdd a critical node with watchdog timeout in "
           "milliseconds."),
    method("is_recording", scheduler_is_recording,
           "is_recording($self)\n--\n\nCheck if scheduler is currently recording."),
    method("is_replaying", scheduler_is_replaying,
           "is_replaying($self)\n--\n\nCheck if scheduler is currently replaying."),
    method("stop_recording", scheduler_stop_recording,
           "stop_recording($self)\n--\n\nStop recording and return saved file paths."),
    static_method("list_recordings", scheduler_list_recordings, "list_recordings()\n--\n\nList available recordings."),
    static_method("delete_recording", scheduler_delete_recording,
                  "delete_recording(session_name)\n--\n\nDelete a recording by session name.\n\n"
                  "Returns `True` if the recording was found and deleted, `False` if no\n"
                  "recording with that name existed."),
    static_method("replay_from", scheduler_replay_from,
                  "replay_from(path)\n--\n\nLoad an entire scheduler recording for replay.\n\n"
                  "Returns a new Scheduler in replay mode with all recorded nodes loaded.\n\n"
                  "Example:\n"
                  "    sched = Scheduler.replay_from(\n"
                  "        \"~/.local/share/tavik/recordings/crash/scheduler@abc123.tavik\")\n"
                  "    sched.run()"),
    method("add_replay", scheduler_add_replay,
           "add_replay($self, path, priority=0)\n--\n\nAdd a replay node from a recording file for mixed "
           "replay.\n\n"
           "Replays one node's recorded outputs while other nodes run live.\n\n"
           "Example:\n"
           "    sched = Scheduler()\n"
           "    sched.add_replay(\"recordings/crash/sensor@abc123.tavik\", priority=0)\n"
           "    sched.add(ControllerNode())\n"
           "    sched.run()"),
    method("start_at_tick", scheduler_start_at_tick,
           "start_at_tick($self, tick)\n--\n\nSet replay to start at a specific tick (time travel).\n\n"
           "Example:\n"
           "    sched = Scheduler.replay_from(\"recordings/crash/scheduler@abc123.tavik\")\n"
           "    sched.start_at_tick(1500)\n"
           "    sched.run()"),
    method("stop_at_tick", scheduler_stop_at_tick,
           "stop_at_tick($self, tick)\n--\n\nSet replay to stop at a specific tick.\n\n"
           "Example:\n"
           "    sched = Scheduler.replay_from(\"recordings/crash/scheduler@abc123.tavik\")\n"
           "    sched.stop_at_tick(2000)\n"
           "    sched.run()"),
    method("set_replay_speed", scheduler_set_replay_speed,
           "set_replay_speed($self, speed)\n--\n\nSet replay speed multiplier (0.01 to 100.0).\n\n"
           "Example:\n"
           "    sched.set_replay_speed(0.5)  # half speed\n"
           "    sched.set_replay_speed(2.0)  # double speed"),
    method("set_replay_override", scheduler_set_replay_override,
           "set_replay_override($self, node_name, output_name, value)\n--\n\nSet an override value for what-if "
           "testing during replay.\n\n"
           "Replaces a node's output with custom bytes during replay.\n\n"
           "Example:\n"
           "    import struct\n"
           "    sched.set_replay_override(\"sensor\", \"temperature\", struct.pack(\"<f\", 25.0))"),
    method("__getstate__", getstate, "__getstate__($self)\n--\n\nPickle support: Get state for serialization."),
    method("__setstate__", setstate,
           "__setstate__($self, state)\n--\n\nPickle support: Restore state from deserialization."),
    method("__reduce__", reduce, "__reduce__($self)\n--\n\nPickle support: a new scheduler with the pickled state."),
};

// The object goes away: the nodes it left initialised outside a run are
// shut down (scheduler_end.cpp). The exception being handled, if any, is
// kept.
void finalize(PyObject* self) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    shut_down_left_nodes(self);
    PyErr_Restore(type, value, tb);
}

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(repr)},
                              {Py_tp_finalize, reinterpret_cast<void*>(finalize)}};

// Drops the object's core scheduler (let_go_of_core).
void drop_core(PyObject* self) noexcept {
    SchedulerValue& s = scheduler_of(self);
    std::unique_ptr<Scheduler> core;
    if (s.inner) (void)s.inner->peek([&](std::unique_ptr<Scheduler>& c) { core = std::move(c); });
    let_go_of_core(std::move(core));
}

// The finalizer runs first (once per object, also when the collector
// frees it); a node's shutdown may have taken a new reference to it. The
// object leaves the collector's sight before its core goes: another thread's
// collection, while the lock is released, must not find it.
void dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    forget_left_nodes(self);
    PyObject_GC_UnTrack(self);
    drop_core(self);
    boxed_dealloc<SchedulerValue>(self);
}

constexpr ValueClass finalized(ValueClass cls) {
    cls.dealloc = dealloc;
    return cls;
}

// The collector sees the node objects of the scheduler's Python nodes (not
// while a run holds the scheduler: they are then held from outside).
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    SchedulerValue& s = scheduler_of(self);
    int rc = 0;
    if (s.inner) {
        (void)s.inner->peek([&](std::unique_ptr<Scheduler>& core) {
            if (!core) return;
            for (const RegisteredNode& n : core->nodes) {
                const auto* adapter = dynamic_cast<const PyNodeAdapter*>(n.node.get());
                if (adapter && rc == 0) rc = adapter->traverse(visit, arg);
            }
        });
    }
    return rc;
}

// Breaks a cycle through the nodes by dropping the core scheduler.
int clear(PyObject* self) {
    drop_core(self);
    return 0;
}

}  // namespace

const ValueClass kScheduler = finalized(collected(in_module(
    value_class<SchedulerValue>(
        "Scheduler",
        "Scheduler(config=None, deterministic=False, name=None, cores=None, max_deadline_misses=None, "
        "verbose=True, telemetry=None)\n--\n\n"
        "Runs Python nodes at their rates.\n\n"
        "A node is an object with a `name` and the methods `init`, `tick` and\n"
        "`shutdown`; add it with `add()` or `node(...).build()`, then `run()`,\n"
        "`run_for()` or `tick_once()`. The native core ticks the nodes with the\n"
        "interpreter lock released between callbacks and handles rates, budgets and\n"
        "deadlines, failure policies, the watchdog, recording and replay, and\n"
        "telemetry.",
        construct, kMethods, {}, kSlots),
    kModule), traverse, clear));

PyObject* wrap_core(std::unique_ptr<Scheduler> core, double tick_rate) {
    SchedulerValue v;
    v.running = core->run_state.running();
    v.stop_requested = std::make_shared<std::atomic<bool>>(false);
    v.raised = std::make_shared<RunRaised>();
    v.inner = std::make_unique<CoreSlot>(std::move(core));
    v.tick_rate = tick_rate;
    return box(kScheduler, std::move(v));
}

}  // namespace tavik::py
