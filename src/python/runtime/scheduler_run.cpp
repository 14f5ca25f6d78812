// Running a Scheduler: run, run_for, tick, tick_for and tick_once take the
// core scheduler out of its slot, release the interpreter lock for the whole
// run on the calling thread and put the scheduler back afterwards. A run
// with real-time nodes lowers the interpreter's switch interval meanwhile
// (switch_interval.hpp). The call's signal state, from its first step to
// its return, is a RunCall (run_call.hpp): Ctrl+C and SIGTERM are a run's at
// every moment of its call, and on the main thread the program's signal
// handlers run between the loop's waits and inside the Python code the run
// calls; an exception one raises ends the run, and every one raised until
// the run has ended comes out of it, chained (chain_raised,
// raised_chain.hpp).
//
// Every run call is entered in a process-wide list for as long as it holds
// its core scheduler. Before the interpreter finalises, an exit step (which
// takes Ctrl+C and SIGTERM as a run does) clears the running flag of every
// listed run, interrupts every callback then inside Python but a node's
// shutdown (a tick that never returns, on a thread the program no longer
// waits for, would hold its run), and waits a bounded time, with the interpreter lock released, until each call has put
// its core scheduler back: by then every thread the run started has been
// joined. The nodes' shutdown callbacks of those runs still run, and so do
// those of the nodes left initialised outside a run (scheduler_end.cpp). The
// interruption ends the callback only: no run call raises it. A run call
// made once the exit step has begun does nothing: on a thread of the
// program that still runs (a daemon thread's loop) it returns None, on the
// exiting thread it raises. Last, the step ends the telemetry posts of every
// scheduler of the process, wherever it is held (a global, a cycle, a daemon
// thread's frame: the interpreter may never free it), as a scheduler's going
// does, within that one bound and with the interpreter lock released, so
// that a collector served by a thread of the program answers meanwhile.
//
// A process that a node's callback forks on the calling thread comes back
// into the call as a copy of it: the call returns there without noting
// anything of the parent's run for the child's end. One forked on another
// thread while a call holds a core scheduler finds the call between two of
// its steps (sys/step_lock.hpp: the fork waits for that) and takes the core
// back into its slot as the call's copy returning would (take_back_cores):
// the child runs it as it runs any scheduler.
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/format.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/runtime/run_call.hpp"
#include "python/runtime/scheduler.hpp"
#include "python/runtime/switch_interval.hpp"
#include "scheduling/telemetry/http_export.hpp"
#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/step_lock.hpp"

namespace tavik::py {
namespace {

// A call that holds an object's core scheduler: a run call, or the end of
// the nodes it left initialised.
struct ActiveRun {
    ActiveRun(RunningFlag r, Flag s, pthread_t t, std::uint64_t i) noexcept
        : running(std::move(r)), stop_requested(std::move(s)), thread(t), id(i) {}
    RunningFlag running;
    Flag stop_requested;
    pthread_t thread;  // the thread of the call
    std::uint64_t id = 0;
    // A run call's core scheduler once the call has taken it out of `slot`,
    // and the steps the call takes on it without the interpreter lock.
    CoreSlot* slot = nullptr;
    Scheduler* core = nullptr;
    sys::StepLock steps;
};

// A fork() child keeps only the calls of its own thread (a tick that forked
// on the thread of the run): the others are its parent's, and would
// otherwise hold the child's exit step for its whole wait; their core
// schedulers are the child's copies, put back into their slots by the
// child's first step in Python (take_back_cores). The exit step is the
// exiting process's: a child forked during it (by a node's shutdown that it
// let finish on another thread) runs schedulers as any process does, unless
// it is the exiting thread's own copy, which goes on exiting.
struct RunList final : sys::ForkHook {
    RunList() { join_forks(); }
    void in_child() noexcept override {
        const pthread_t self = ::pthread_self();
        // Set aside, not destroyed: a step lock leaves the fork list, which
        // the fork's steps hold.
        for (auto it = runs.begin(); it != runs.end();) {
            const auto next = std::next(it);
            if (::pthread_equal(it->thread, self) == 0) left_by_parent.splice(left_by_parent.end(), runs, it);
            it = next;
        }
        if (closing && ::pthread_equal(closing_thread, self) == 0) closing = false;
    }

    // Taken with or without the interpreter lock, never while it is awaited.
    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition ended;
    std::list<ActiveRun> runs;
    // In a fork() child, until its first step in Python: the calls of the
    // parent's other threads.
    std::list<ActiveRun> left_by_parent;
    std::uint64_t next_id = 1;
    bool closing = false;     // the exit step has begun: no run may start
    pthread_t closing_thread{};  // the thread that runs the exit step
};

RunList& run_list() {
    static constinit sys::ProcessWide<RunList> list;  // never destroyed: threads may still use it at exit
    return list.get();
}

// Enters a call on the object's flags; null once the exit step has begun,
// unless `even_closing`. Under the interpreter lock, as the exit step sets
// `closing`. Throws std::bad_alloc.
ActiveRun* enter_run_list(const SchedulerValue& s, bool even_closing) {
    RunList& l = run_list();
    std::lock_guard lock(l.mutex);
    if (l.closing && !even_closing) return nullptr;
    return &l.runs.emplace_back(s.running, s.stop_requested, ::pthread_self(), l.next_id++);
}

// The call has taken its core scheduler out of `slot` (under the interpreter
// lock, with no Python code since: no fork came between).
void note_core(ActiveRun& entry, CoreSlot* slot, Scheduler* core) {
    std::lock_guard lock(run_list().mutex);
    entry.slot = slot;
    entry.core = core;
}

// os.register_at_fork's step in the child: each core scheduler that a call
// of another thread of the parent held, which the fork found between two of
// the call's steps, leaves the call to the parent and goes back into its
// slot (the object lives on: the call's frame holds it). One the fork found
// inside a step (a thread kept a lock past the fork's wait) may be torn: its
// slot stays empty, and the child's runs of it are refused.
PyObject* take_back_cores(PyObject*, PyObject*) {
    RunList& l = run_list();
    std::list<ActiveRun> left;
    {
        std::lock_guard lock(l.mutex);
        left.splice(left.end(), l.left_by_parent);
    }
    for (ActiveRun& r : left) {
        if (!r.core || !r.steps.held_through_fork()) continue;
        Scheduler* core = r.core;
        (void)r.slot->with(
            [&](std::unique_ptr<Scheduler>& c) {
                if (c) return;
                core->leave_call_of_another_thread();
                c.reset(core);
            },
            true);
        // A stop() the parent's run was told is the parent's.
        r.stop_requested->store(false, std::memory_order_seq_cst);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_take_back_cores = {"_take_back_schedulers_after_fork", take_back_cores, METH_NOARGS, nullptr};

void leave_run_list(std::uint64_t id) noexcept {
    RunList& l = run_list();
    {
        std::lock_guard lock(l.mutex);
        l.runs.remove_if([&](const ActiveRun& r) { return r.id == id; });
    }
    l.ended.notify_all();
}

// How long the exit step waits in all for the calls to end once asked to.
constexpr auto kRunEndWait = std::chrono::seconds(4);

// Waits, with the interpreter lock released, until no call is listed or
// `deadline` has passed.
void wait_for_calls(std::chrono::steady_clock::time_point deadline) {
    RunList& l = run_list();
    PyThreadState* saved = release_interpreter();
    {
        sys::ForkSafeCondition::Lock lock(l.mutex);
        (void)l.ended.wait_until(lock, deadline, [&] { return l.runs.empty(); });
    }
    reacquire_interpreter(saved);
}

// The exit status the program ends with, set by the exit step in the
// process `owner` (sys::process_token: a fork() child of the exiting
// process, whatever its pid, has its own end).
struct EndStatus {
    std::atomic<uint64_t> owner{0};
    std::atomic<int> status{0};
};
EndStatus g_end_status;

// The interpreter has finalised: a status the exit step set is the one the
// process ends with.
void end_with_set_status() {
    if (g_end_status.owner.load() != sys::process_token()) return;
    std::fflush(nullptr);
    ::_exit(g_end_status.status.load());
}

// The exit status a node's SystemExit or KeyboardInterrupt, raised at the
// program's end, gives the program, as the interpreter gives it to one that
// comes out of the program: a KeyboardInterrupt that of Ctrl+C, a SystemExit
// its code (None 0, an int itself, anything else printed and 1).
int status_of_raised(PyObject* e) {
    if (!PyErr_GivenExceptionMatches(e, PyExc_SystemExit)) return exit_status_of(SignalKind::CtrlC);
    PyObject* code = PyObject_GetAttrString(e, "code");
    int status = 1;
    if (!code || code == Py_None) {
        status = code ? 0 : 1;
    } else if (PyLong_Check(code)) {
        status = static_cast<int>(PyLong_AsLong(code));
    } else {
        PyObject* err = PySys_GetObject("stderr");  // borrowed
        if (err && PyFile_WriteObject(code, err, Py_PRINT_RAW) == 0) (void)PyFile_WriteString("\n", err);
    }
    PyErr_Clear();
    Py_XDECREF(code);
    return status;
}

// Clears every listed run's flags, interrupts the callbacks under way and
// waits a bounded time until no call is left. While it has runs or nodes
// left initialised to see ended, it holds Ctrl+C and SIGTERM, as a run's
// stop sequence does: the shutdowns run to their end (a forced exit ends the
// process 6 s after such a signal if they have not), and the program then
// ends with the status the signal gives, or else the one a SystemExit or
// KeyboardInterrupt raised in those shutdowns gives.
PyObject* stop_all_runs(PyObject*, PyObject*) {
    RunList& l = run_list();
    bool any = false;
    // Flags and interruption under the interpreter lock: a callback that
    // begins after the runs were told to stop (a run's shutdown, say) takes
    // the lock after the interruption and is never cut short by it.
    {
        std::lock_guard lock(l.mutex);
        l.closing = true;
        l.closing_thread = ::pthread_self();
        any = !l.runs.empty();
        for (ActiveRun& r : l.runs) {
            r.stop_requested->store(true, std::memory_order_seq_cst);
            r.running->store(false, std::memory_order_seq_cst);
        }
    }
    std::shared_ptr<CallSignals> exit_call;
    if (any || left_nodes_noted()) {
        try {
            exit_call = CallSignals::open(CallSignals::Policy::Run, nullptr);
        } catch (...) {
            // Out of memory: the signals stay the program's.
        }
    }
    if (any) interrupt_callbacks();
    const auto deadline = std::chrono::steady_clock::now() + kRunEndWait;
    wait_for_calls(deadline);
    // No run starts any more: the nodes left initialised outside a run (by
    // tick_once) are shut down while their callbacks may still run.
    PyObject* raised = shut_down_all_left_nodes(exit_call);
    // Those that another thread's end of an object (its last reference
    // dropped) is shutting down meanwhile.
    wait_for_calls(deadline);
    // The nodes the step shuts down are shut down: no forced exit waits for
    // its last steps (the wait for callbacks, the telemetry posts), each
    // bounded.
    if (exit_call) exit_call->nodes_shut_down();
    // Threads that runs left behind (a tick that never returned) must not
    // run Python while the interpreter finalises.
    close_callbacks();
    // The runs have made their last exports: every snapshot is posted or
    // counted, and said, before the program ends.
    {
        PyThreadState* saved = release_interpreter();
        end_http_exports_at_exit();
        reacquire_interpreter(saved);
    }
    std::optional<int> status;
    if (raised) status = status_of_raised(raised);
    Py_XDECREF(raised);
    if (exit_call) {
        exit_call->close();
        if (const std::optional<SignalKind> signal = exit_call->signal_taken()) status = exit_status_of(*signal);
    }
    if (status) {
        g_end_status.status.store(*status);
        g_end_status.owner.store(sys::process_token());
    }
    Py_RETURN_NONE;
}

// A run call made once the exit step has begun. On the exiting thread it is
// refused. Elsewhere - a loop of tick_once() or run_for() on a thread the
// exit step does not wait for - it does nothing and returns None, after a
// pause with the interpreter lock released so that such a loop does not
// spin while the interpreter finalises.
PyObject* refuse_at_exit() {
    RunList& l = run_list();
    bool exiting_thread = false;
    {
        std::lock_guard lock(l.mutex);
        exiting_thread = ::pthread_equal(l.closing_thread, ::pthread_self()) != 0;
    }
    if (exiting_thread) {
        PyErr_SetString(PyExc_RuntimeError, "Cannot run a scheduler while the interpreter is exiting");
        return nullptr;
    }
    PyThreadState* saved = release_interpreter();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reacquire_interpreter(saved);
    Py_RETURN_NONE;
}

PyMethodDef g_stop_all_runs = {"_stop_scheduler_runs", stop_all_runs, METH_NOARGS,
                               "Stop every scheduler run and wait for its threads (interpreter exit)."};

// The core operation of one run.
using CoreRun = TResult<> (*)(Scheduler&, const NodeFilter&, std::optional<std::chrono::nanoseconds>);

TResult<> core_run(Scheduler& s, const NodeFilter& filter, std::optional<std::chrono::nanoseconds> limit) {
    return s.run_with_filter(filter, limit);
}

TResult<> core_tick_once(Scheduler& s, const NodeFilter&, std::optional<std::chrono::nanoseconds>) {
    return s.tick_once();
}

// What every run of a Python scheduler does around its core operation: it
// takes the core scheduler out of its slot (a run of the same object made
// meanwhile finds the slot empty and is refused), enters the run in the list
// that interpreter exit stops, opens the call's signal state, re-arms the
// running flag, runs the operation with the interpreter lock released (the
// program's signal handlers run between the loop's waits on the main
// thread), closes the call's signal state, puts the scheduler back and turns
// the outcome into None or the exception to raise.
PyObject* run_core(PyObject* self, CoreRun op, const NodeFilter& filter,
                   std::optional<std::chrono::nanoseconds> limit) {
    SchedulerValue& s = scheduler_of(self);
    // Copies: __setstate__ may replace the object's flag and slot meanwhile.
    RunningFlag running = s.running;
    Flag stop_requested = s.stop_requested;
    const RunRaisedSlot node_raised = s.raised;
    CoreSlot* slot = s.inner.get();
    // Entered before the core is taken, which the exit step then finds in
    // its slot or held by a call it waits for.
    ActiveRun* entered = nullptr;
    try {
        entered = enter_run_list(s, false);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!entered) return refuse_at_exit();
    const std::uint64_t entry = entered->id;
    std::unique_ptr<Scheduler> core;
    if (!slot->with([&](std::unique_ptr<Scheduler>& c) { core = std::move(c); }) || !core) {
        leave_run_list(entry);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Scheduler already running or not initialized");
        return nullptr;
    }
    note_core(*entered, slot, core.get());
    const uint64_t generation = sys::process_token();
    // From here to the return: the call's signal state, and the nodes'
    // callbacks keep the SystemExit (and, in a single cycle, the
    // KeyboardInterrupt) that ends the run, for this call to raise.
    std::optional<RunCall> call;
    try {
        call.emplace(*core, op == core_tick_once, node_raised);
    } catch (const std::bad_alloc&) {
        (void)slot->with([&](std::unique_ptr<Scheduler>& c) { c = std::move(core); });
        leave_run_list(entry);
        return PyErr_NoMemory();
    }
    // A stop() made while no run was going on ends this run at its first
    // check. Otherwise the run starts armed: a flag cleared by the end of an
    // earlier run or by Ctrl+C would end it before its first cycle.
    const bool stopped_before = stop_requested->exchange(false, std::memory_order_seq_cst);
    running->store(!stopped_before, std::memory_order_seq_cst);

    std::optional<TavikError> failure;
    const std::uint64_t switch_token = begin_rt_switch_interval(shortest_rt_period(*core));
    PyThreadState* saved = release_interpreter();
    call->released(saved);
    try {
        // Its steps: a fork on another thread finds the core between two.
        const sys::InSteps steps(entered->steps);
        if (auto r = op(*core, filter, limit); !r.ok()) failure = std::move(r).error();
    } catch (const std::exception& e) {
        failure = TavikError::internal(e.what());
    } catch (...) {
        failure = TavikError::internal("unknown failure during the run");
    }
    call->returned();
    // A stop() that ended this run is spent: the next run ticks.
    stop_requested->store(false, std::memory_order_seq_cst);
    reacquire_interpreter(saved);
    end_rt_switch_interval(switch_token);
    // What the nodes raised comes out after the run's stop sequence, chained
    // with what the program's signal handlers raised.
    PyObject* raised = call->finish();
    call.reset();
    // The nodes this call left initialised are shut down at the end; in a
    // child that a callback forked they are the parent's.
    if (sys::process_token() == generation) note_left_nodes(self);

    // A scheduler found in the slot (put there meanwhile by __setstate__) is
    // replaced by the one coming back.
    const bool back = slot->with([&](std::unique_ptr<Scheduler>& c) { c = std::move(core); });
    leave_run_list(entry);
    if (!back) {
        Py_XDECREF(raised);
        return nullptr;
    }
    if (raised) {
        restore_raised(raised);
        return nullptr;
    }
    if (failure) return set_runtime_error(*failure);
    Py_RETURN_NONE;
}

// What run_for and tick_for take (the bound a count of nanoseconds is
// reckoned from; beyond about 292 years a run has no practical end).
constexpr std::string_view kDurationRange = "a number of seconds above 0 and below 2^64 (about 1.8e19)";

// The duration of run_for and tick_for.
bool duration_arg(PyObject* o, std::optional<std::chrono::nanoseconds>* out) {
    double seconds = 0.0;
    if (!arg(o, f64(), &seconds, "duration_seconds")) return false;
    // With the note naming the argument: RuntimeError for zero and negative
    // durations, ValueError for those too long to hold.
    if (seconds <= 0.0) return arg_refused("duration_seconds", "Duration must be positive", PyExc_RuntimeError);
    if (!(seconds < 18446744073709551616.0))
        return arg_refused("duration_seconds",
                           fmt::format("{}: expected {}, got {}", kSecondsTooBig, kDurationRange, short_float(seconds)));
    // Beyond the ~292 years a duration holds, the run has no practical end.
    const double ns = std::nearbyint(seconds * 1e9);
    *out = ns >= 9.2e18 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    return true;
}

// The names of tick and tick_for: a sequence of str, not a str.
bool names_arg(PyObject* o, NodeFilter* out) {
    PyObject* items = sequence_items(o);
    if (!items) {
        add_param_note("node_names");
        return false;
    }
    std::vector<std::string> names;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string name;
        if (!arg_string(PySequence_Fast_GET_ITEM(items, i), &name, "node_names")) {
            Py_DECREF(items);
            return false;
        }
        names.push_back(std::move(name));
    }
    Py_DECREF(items);
    *out = std::move(names);
    return true;
}

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.run()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return run_core(self, core_run, std::nullopt, std::nullopt);
}

PyObject* scheduler_run_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"duration_seconds"};
    static const ArgSpec sig("Scheduler.run_for()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::chrono::nanoseconds> limit;
    if (!duration_arg(a[0], &limit)) return nullptr;
    return run_core(self, core_run, std::nullopt, limit);
}

PyObject* scheduler_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_names"};
    static const ArgSpec sig("Scheduler.tick()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    NodeFilter filter;
    if (!names_arg(a[0], &filter)) return nullptr;
    return run_core(self, core_run, filter, std::nullopt);
}

PyObject* scheduler_tick_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_names", "duration_seconds"};
    static const ArgSpec sig("Scheduler.tick_for()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    NodeFilter filter;
    std::optional<std::chrono::nanoseconds> limit;
    if (!names_arg(a[0], &filter) || !duration_arg(a[1], &limit)) return nullptr;
    return run_core(self, core_run, filter, limit);
}

PyObject* scheduler_tick_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.tick_once()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return run_core(self, core_tick_once, std::nullopt, std::nullopt);
}

ExitWaitsFor::ExitWaitsFor(const SchedulerValue& s) noexcept {
    try {
        if (const ActiveRun* entered = enter_run_list(s, true)) id_ = entered->id;
    } catch (const std::bad_alloc&) {
    }
}

ExitWaitsFor::~ExitWaitsFor() {
    if (id_) leave_run_list(*id_);
}

void register_run_shutdown() {
    static bool registered = false;  // under the interpreter lock
    if (registered) return;
    if (!make_exit_interruption() || !make_fork_interruption()) throw nb::python_error();
    if (!register_at_fork(nullptr, nullptr, &g_take_back_cores)) throw nb::python_error();
    if (Py_AtExit(end_with_set_status) != 0) throw std::runtime_error("no room to register the exit status step");
    PyObject* fn = new_function(g_stop_all_runs);
    PyObject* atexit = fn ? import_module("atexit") : nullptr;
    PyObject* out = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(atexit);
    Py_XDECREF(fn);
    if (!out) throw nb::python_error();
    Py_DECREF(out);
    registered = true;
}

}  // namespace tavik::py
