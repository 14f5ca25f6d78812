#include "python/runtime/node_adapter.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "core/node_context.hpp"
#include "core/panic.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/python_text.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/call_handlers.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/runtime/run_stop_raise.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "sys/current_pid.hpp"
#include "sys/terminal.hpp"
#include "topic/message_capture.hpp"

namespace tavik::py {
namespace {

PyObject* method_name(int m) {
    // Interned once, kept for the process; made under the interpreter lock.
    static PyObject* names[3] = {PyUnicode_InternFromString("init"), PyUnicode_InternFromString("tick"),
                                 PyUnicode_InternFromString("shutdown")};
    return names[m];
}

// Whether `obj.<name>` accepts one positional argument, decided once: from
// its signature when it has one that binds a single None, else yes (1 or
// 0). The inspection's ordinary failures decide; a SystemExit or
// KeyboardInterrupt raised on the way (Ctrl+C landing in it, say) stays
// pending, nothing is decided, and the answer is -1.
int decide_takes_info(PyObject* obj, PyObject* name) {
    return call_python([&]() -> int {
        PyObject* method = PyObject_GetAttr(obj, name);
        if (!method) return clear_ordinary_error() ? 1 : -1;
        int takes = 1;
        PyObject* inspect = import_module("inspect");
        PyObject* sig = inspect ? PyObject_CallMethod(inspect, "signature", "O", method) : nullptr;
        if (sig) {
            PyObject* bound = PyObject_CallMethod(sig, "bind", "O", Py_None);
            takes = bound != nullptr ? 1 : 0;
            Py_XDECREF(bound);
        }
        if (!clear_ordinary_error()) takes = -1;
        Py_XDECREF(sig);
        Py_XDECREF(inspect);
        Py_DECREF(method);
        return takes;
    });
}

bool pending_is(PyObject* type) {
    PyObject* exc = PyErr_Occurred();
    return exc && PyErr_GivenExceptionMatches(exc, type);
}

// KeyboardInterrupt and SystemExit raised by a callback end the run; they
// never reach the interpreter's own handling, which would exit the process
// from whatever thread the callback runs on.
bool pending_stop() { return pending_is(PyExc_KeyboardInterrupt) || pending_is(PyExc_SystemExit); }

// While a failure is described: where a KeyboardInterrupt or SystemExit
// raised meanwhile goes (Ctrl+C landing in the traceback's formatting, say),
// instead of being dropped with the formatting's own errors.
thread_local PyObject** t_interrupted = nullptr;

// Drops the pending error of a step of the description, but for a
// KeyboardInterrupt or SystemExit, kept (the first) for the callback.
void drop_error() {
    if (t_interrupted && !*t_interrupted && pending_stop()) {
        *t_interrupted = fetch_raised();
        return;
    }
    PyErr_Clear();
}

// The name of the exception class `type` as its C type gives it, shown as
// the runtime shows texts it did not write.
std::string type_name(PyObject* type) {
    return sys::escape_unprintable(reinterpret_cast<PyTypeObject*>(type)->tp_name);
}

// The name the interpreter's exception line gives the class `type`:
// "module.Qualname", the module left out for built-in classes and those of
// __main__, "<unknown>." before the name when the module is not a text.
std::string exception_class_name(PyObject* type) {
    PyObject* q = PyObject_GetAttrString(type, "__qualname__");
    std::optional<std::string> shown = q ? shown_str(q, LineFeeds::Escape) : std::nullopt;
    if (!shown) drop_error();
    Py_XDECREF(q);
    std::string name = shown ? std::move(*shown) : type_name(type);
    PyObject* m = PyObject_GetAttrString(type, "__module__");
    if (!m) {
        drop_error();
        return name;
    }
    std::string module = "<unknown>";
    if (PyUnicode_Check(m)) {
        std::optional<std::string> mod = shown_str(m, LineFeeds::Escape);
        if (!mod) drop_error();
        module = mod ? std::move(*mod) : module;
    }
    Py_DECREF(m);
    if (module == "builtins" || module == "__main__") return name;
    return module + "." + name;
}

// str(o), whole, as the kit shows Python texts; `fallback` when str()
// raises.
std::string text_of(PyObject* o, const char* fallback, LineFeeds feeds = LineFeeds::Keep) {
    std::optional<std::string> shown = o ? shown_str(o, feeds) : std::nullopt;
    if (shown) return std::move(*shown);
    drop_error();
    return fallback;
}

// The lines traceback.<function>(`arg`) answers, joined, without trailing
// white space; empty when they cannot be formatted.
std::string traceback_lines(const char* function, PyObject* arg) {
    PyObject* module = import_module("traceback");
    PyObject* lines = module ? PyObject_CallMethod(module, function, "O", arg) : nullptr;
    PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
    PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
    std::string out = shown_python_text(joined);
    drop_error();
    Py_XDECREF(joined);
    Py_XDECREF(empty);
    Py_XDECREF(lines);
    Py_XDECREF(module);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

// The traceback as the interpreter prints it under its header line.
std::string format_traceback(PyObject* tb) { return traceback_lines("format_tb", tb); }

// Whether the interpreter's printout of `exc` says more than its own line and
// frames: a cause, a context it shows (not suppressed by `raise ... from`),
// notes, or the members of an exception group.
bool shows_more_than_its_frames(PyObject* exc) {
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) return true;
    PyObject* cause = PyException_GetCause(exc);
    PyObject* context = PyException_GetContext(exc);
    bool more = cause != nullptr;
    if (!more && context) {
        PyObject* suppressed = PyObject_GetAttrString(exc, "__suppress_context__");
        more = !suppressed || PyObject_IsTrue(suppressed) != 1;
        Py_XDECREF(suppressed);
        drop_error();
    }
    Py_XDECREF(context);
    Py_XDECREF(cause);
    if (!more) {
        PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
        more = notes != nullptr;
        Py_XDECREF(notes);
        drop_error();
    }
    return more;
}

// The interpreter's whole printout of `exc`: its chain of causes and
// contexts, each with its traceback, its notes, the members of a group.
std::string format_exception(PyObject* exc) { return traceback_lines("format_exception", exc); }

// The 1-based column of the UTF-8 byte offset `colno` (0-based) in the
// source line `line` (characters, as the traceback's markers count them);
// the byte offset plus one when the line cannot be read; 0 without a column.
long column_of(PyObject* colno, PyObject* line) {
    if (!colno || colno == Py_None) return 0;
    const long bytes = PyLong_AsLong(colno);
    if (bytes < 0) {
        drop_error();
        return 0;
    }
    Py_ssize_t size = 0;
    const char* utf8 = line && PyUnicode_Check(line) ? PyUnicode_AsUTF8AndSize(line, &size) : nullptr;
    if (!utf8 || size < bytes) {
        drop_error();
        return bytes + 1;
    }
    long characters = 0;
    for (long i = 0; i < bytes; ++i) characters += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    return characters + 1;
}

// "<file>:<line>:<column>" of the innermost entry of the traceback (column 0
// when the interpreter keeps none: -X no_debug_ranges); empty when it cannot
// be read.
std::string innermost_location(PyObject* tb) {
    PyObject* module = import_module("traceback");
    PyObject* frames = module ? PyObject_CallMethod(module, "extract_tb", "O", tb) : nullptr;
    const Py_ssize_t n = frames ? PySequence_Size(frames) : -1;
    PyObject* last = n > 0 ? PySequence_GetItem(frames, n - 1) : nullptr;
    PyObject* file = last ? PyObject_GetAttrString(last, "filename") : nullptr;
    PyObject* line = last ? PyObject_GetAttrString(last, "lineno") : nullptr;
    std::string out;
    if (file && line) {
        // The line as read from its file, unstripped (the entry's own `line`
        // is stripped): the column counts from its start.
        PyObject* colno = PyObject_GetAttrString(last, "colno");
        if (!colno) drop_error();
        PyObject* cache = colno && colno != Py_None ? import_module("linecache") : nullptr;
        PyObject* source = cache ? PyObject_CallMethod(cache, "getline", "OO", file, line) : nullptr;
        if (colno && colno != Py_None && !source) drop_error();
        out = text_of(file, "<unknown>", LineFeeds::Escape) + ":" + text_of(line, "0") + ":" +
              std::to_string(column_of(colno, source));
        Py_XDECREF(source);
        Py_XDECREF(cache);
        Py_XDECREF(colno);
    }
    drop_error();
    Py_XDECREF(line);
    Py_XDECREF(file);
    Py_XDECREF(last);
    Py_XDECREF(frames);
    Py_XDECREF(module);
    return out;
}

// describe_py_error for the error pending now.
std::string describe_pending_error(std::string* location) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The exception's line as the interpreter prints it: its class by its
    // module and qualified name (but for built-in and __main__ classes), then
    // ": " and str() of it, or the class alone when that text is empty.
    std::string out = type && PyType_Check(type) ? exception_class_name(type) : "<unknown>";
    const std::string text = text_of(value, "<exception str() failed>");
    if (!text.empty()) out += ": " + text;
    if (location) *location = tb ? innermost_location(tb) : std::string();
    // Its line, then its frames; an exception whose printout says more (its
    // cause or context, notes, a group's members) is followed by that whole
    // printout instead, as the interpreter would print it uncaught.
    std::string whole;
    if (value && PyExceptionInstance_Check(value) && shows_more_than_its_frames(value)) {
        if (tb) (void)PyException_SetTraceback(value, tb);
        drop_error();
        whole = format_exception(value);
    }
    if (!whole.empty()) {
        out += "\n" + whole;
    } else if (tb) {
        std::string trace = format_traceback(tb);
        if (!trace.empty()) out += "\n" + trace;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    drop_error();
    return out;
}

}  // namespace

// Formatting runs Python code (the traceback module, the exception's str()).
std::string describe_py_error(std::string* location, PyObject** interrupted) {
    PyObject** const outer = t_interrupted;
    t_interrupted = interrupted;
    std::string out = call_python([&] { return describe_pending_error(location); });
    t_interrupted = outer;
    return out;
}

std::string PyNodeAdapter::describe_failure(bool clear_running, std::string* location) const {
    PyObject* interrupted = nullptr;
    std::string out = describe_py_error(location, &interrupted);
    if (interrupted) {
        // Ctrl+C (or a handler's SystemExit) landed while the failure was
        // described: it ends the run as if the callback had raised it.
        restore_raised(interrupted);
        end_run(clear_running);
    }
    return out;
}

PyNodeAdapter::PyNodeAdapter(std::string name, PyObject* py_node, NodeRecord info, RunningFlag running,
                             Flag stop_requested, RunRaisedSlot raised)
    : name_(std::move(name)),
      py_node_(py_node),
      info_(std::move(info)),
      running_(std::move(running)),
      stop_requested_(std::move(stop_requested)),
      raised_(std::move(raised)) {
    Py_INCREF(py_node_);
}

PyNodeAdapter::~PyNodeAdapter() {
    release_later(info_object_);
    release_later(py_node_);
}

int PyNodeAdapter::takes_info(Method m) {
    if (takes_info_[m] == 2) {
        const int decided = decide_takes_info(py_node_, method_name(m));
        if (decided < 0) return -1;
        takes_info_[m] = static_cast<std::uint8_t>(decided);
    }
    return takes_info_[m];
}

// The node's code runs here: a thread the interpreter ends inside it stays
// there (thread_end.hpp) instead of unwinding through the scheduler.
PyObject* PyNodeAdapter::call(Method m, PyObject* info) {
    return call_python([&] { return call_unguarded(m, info); });
}

PyObject* PyNodeAdapter::call_unguarded(Method m, PyObject* info) {
    PyObject* name = method_name(m);
    const int takes = takes_info(m);
    // A SystemExit or KeyboardInterrupt met while deciding is the callback's.
    if (takes < 0) return nullptr;
    // The node's own init begins here, after the interpreter lock and the
    // look-ups: a call that ended meanwhile (Ctrl+C, say) begins none.
    if (m == kInit && !CallSignals::Initialising::may_begin()) return Py_NewRef(Py_None);
    if (takes == 0) return PyObject_CallMethodNoArgs(py_node_, name);
    PyObject* out = PyObject_CallMethodOneArg(py_node_, name, info);
    if (out || !pending_is(PyExc_TypeError)) return out;
    // Refused before anything ran inside the method (no traceback): the
    // method takes no argument after all.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (tb) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    takes_info_[m] = 0;
    return PyObject_CallMethodNoArgs(py_node_, name);
}

PyObject* PyNodeAdapter::info_object() {
    if (!info_object_) info_object_ = make_node_info(info_, running_);
    return info_object_;
}

// Under the interpreter lock, which a run's start takes to clear the stop
// request and arm the RunRaised: a run cannot start between the look at the
// run and the stop.
void PyNodeAdapter::end_run(bool clear_running) const {
    PyObject* raised = fetch_raised();
    // The interpreter's exit interrupted the callback, after it had told
    // every run to stop, or a signal handler forked this child out of its
    // parent's call: it ends the callback only, and no call raises it.
    if (is_exit_interruption(raised) || is_fork_interruption(raised)) {
        Py_DECREF(raised);
        return;
    }
    RunFlag* run = RunScope::current();
    // A callback of a run that has ended - a tick the run left behind,
    // returning, or a node given back late - ends nothing: the scheduler may
    // be in a later run, which is said (a run only stopping needs no word,
    // and its call, still under way, raises the exception; nodes given back
    // late belong to no run any more).
    if (run && !run->load(std::memory_order_seq_cst)) {
        if (run != RunScope::ended() && !run->later_run_began()) {
            raised_->keep(raised, name_);
            return;
        }
        Py_XDECREF(raised);
        sys::print_line(fmt::format(
            "[SCHEDULER] Node '{}' asked to end its run (KeyboardInterrupt or SystemExit) after that run had "
            "ended: it ends no later run",
            sys::escape_control_chars(name_)));
        return;
    }
    raised_->keep(raised, name_);
    stop_requested_->store(true, std::memory_order_seq_cst);
    // Pairs with the acquire loads of the loop and the executors.
    if (clear_running) (run ? run : running_.get())->store(false, std::memory_order_seq_cst);
}

TResult<> PyNodeAdapter::node_error(std::string message) const {
    return err(TavikError(NodeError::Other{name_, std::move(message)}));
}

TResult<> PyNodeAdapter::init() {
    CallbackGil gil;
    if (!gil.entered()) return node_error("init failed: the interpreter is shutting down");
    PyObject* fresh = make_node_info(info_, running_);
    if (!fresh) return node_error(describe_py_error());
    Py_XSETREF(info_object_, fresh);
    const uint64_t generation = sys::process_token();
    PyObject* out = call(kInit, info_object_);
    if (sys::process_token() != generation) {
        // The init forked and this is the child: its outcome is the
        // parent's.
        Py_XDECREF(out);
        end_forked_callback("init", true);
        return {};
    }
    if (out) {
        Py_DECREF(out);
        // Decided now, so ticks on other threads need no inspection. A
        // SystemExit or KeyboardInterrupt met meanwhile ends the run as one
        // from init does.
        if (takes_info(kTick) < 0 || takes_info(kShutdown) < 0) end_run(true);
        return {};
    }
    if (pending_stop()) {
        // As from a tick: the run ends at its next check. The init did not
        // complete, so, as after any other exception, the node is not
        // initialised (nor shut down later).
        const std::string raised = type_name(PyErr_Occurred());
        end_run(true);
        return node_error(fmt::format("init failed: it raised {}", raised));
    }
    return node_error("init failed: " + describe_failure(true));
}

void PyNodeAdapter::tick() {
    // A tick skipped because the run is asked to end did not run: neither
    // its statistics nor its recording (the thread's capture) count it.
    const auto passed_over = [this] {
        cut_short_.store(true, std::memory_order_relaxed);
        if (MessageCapture* capture = current_message_capture()) capture->drop_tick();
    };
    cut_short_.store(false, std::memory_order_relaxed);
    if (stop_requested_->load(std::memory_order_seq_cst)) return passed_over();
    std::string failure;
    std::string location;
    {
        CallbackGil gil;
        if (!gil.entered()) return passed_over();  // the interpreter is exiting: nothing ran
        // The tick's start as the thread's node context has it (saves a
        // clock reading on every tick).
        const NodeLogContext* context = node_context();
        const MonoInstant started = context && context->tick_start ? *context->tick_start : mono_now();
        (void)info_->with([started](NodeInfo& r) { r.begin_tick(started); }, true);
        PyObject* info = info_object();
        if (!info) {
            if (!clear_ordinary_error()) {
                cut_short_.store(true, std::memory_order_relaxed);
                end_run(true);
            }
            return;
        }
        const uint64_t generation = sys::process_token();
        PyObject* out = call(kTick, info);
        const bool stopped_in_wait = take_run_stop_raise();
        if (sys::process_token() != generation) {
            // The tick forked and this is the child: the tick is its
            // parent's, and no failure of its node (nor a crash report) is
            // the child's.
            Py_XDECREF(out);
            cut_short_.store(true, std::memory_order_relaxed);
            end_forked_callback("tick", true);
            return;
        }
        if (out) {
            Py_DECREF(out);
            (void)info_->with([](NodeInfo& r) { r.record_tick(); }, true);
            return;
        }
        if (pending_stop()) {
            cut_short_.store(true, std::memory_order_relaxed);
            end_run(true);
            return;
        }
        // A wait its run's stop ended raised what the tick let out: the
        // stop cut the tick short.
        if (stopped_in_wait) {
            PyErr_Clear();
            cut_short_.store(true, std::memory_order_relaxed);
            return;
        }
        failure = fmt::format("Python node '{}' tick failed: {}", sys::escape_control_chars(name_),
                              describe_failure(true, &location));
    }
    // Thrown after the interpreter lock is given back; the scheduler's
    // per-tick capture applies the node's failure policy. A crash report
    // names the Python line that raised.
    if (location.empty()) location = fmt::format("Python code of node '{}'", sys::escape_control_chars(name_));
    throw NodeCodeFailure(failure, location);
}

void PyNodeAdapter::end_forked_callback(const char* callback, bool clear_running) {
    if (PyErr_Occurred()) {
        if (raised_->on_call_thread()) {
            // The thread of the run call, which returns in the child at
            // once: a SystemExit or KeyboardInterrupt comes out of it
            // (RunRaised), any other exception is printed as an uncaught
            // one is.
            if (pending_stop()) {
                end_run(clear_running);
            } else {
                call_python([] { PyErr_PrintEx(0); });
            }
        } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            // Another thread (an executor's, or the program's outside a run
            // call): what the code raised ends it as an uncaught exception
            // ends a thread's code, a SystemExit silently, anything else (a
            // KeyboardInterrupt too) printed.
            PyErr_Clear();
        } else {
            call_python([] { PyErr_PrintEx(0); });
        }
    }
    // A thread of the runtime's with no code of the child's to return to
    // (the callback is its outermost) would go on with the parent's run:
    // the child's program is over, and it ends as a program ends.
    if (!thread_state_kept_here()) return;
    PyFrameObject* below = PyThreadState_GetFrame(PyThreadState_Get());
    if (below) {
        Py_DECREF(below);
        return;
    }
    end_forked_child(name_, callback);
}

TResult<> PyNodeAdapter::shutdown() {
    // Where a node stops its actuators: the interpreter's exit lets it finish.
    CallbackGil gil(true);
    if (!gil.entered()) return node_error("shutdown did not run: the interpreter is shutting down");
    PyObject* info = info_object_;
    PyObject* made = nullptr;
    if (!info) {
        made = make_node_info(info_, running_);
        if (!made) return node_error(describe_py_error());
        info = made;
    }
    const uint64_t generation = sys::process_token();
    PyObject* out = call(kShutdown, info);
    Py_XDECREF(made);
    if (sys::process_token() != generation) {
        // The shutdown forked and this is the child: its outcome is the
        // parent's.
        Py_XDECREF(out);
        end_forked_callback("shutdown", false);
        return {};
    }
    if (out) {
        Py_DECREF(out);
        return {};
    }
    if (pending_stop()) {
        // Never reported as a shutdown that finished.
        const std::string cut = is_exit_interruption(PyErr_Occurred())
                                    ? std::string("the interpreter's exit cut it short")
                                    : fmt::format("{} was raised in it",
                                                  type_name(PyErr_Occurred()));
        end_run(false);
        return node_error("shutdown did not finish: " + cut);
    }
    return node_error("shutdown failed: " + describe_failure(false));
}

void PyNodeAdapter::enter_safe_state() {
    // Where a node makes its actuators safe: as for shutdown, the
    // interpreter's exit lets it finish.
    CallbackGil gil(true);
    if (!gil.entered()) return;
    // Interned once, kept for the process; made under the interpreter lock.
    static PyObject* const name = PyUnicode_InternFromString("enter_safe_state");
    if (!name) {
        (void)clear_ordinary_error();  // out of memory
        return;
    }
    PyObject* method = nullptr;
    // A node without the method, or whose look-up fails, has nothing to do;
    // a SystemExit or KeyboardInterrupt raised by the look-up ends the run.
    if (call_python([&] { return _PyObject_LookupAttr(py_node_, name, &method); }) < 0 && !clear_ordinary_error()) {
        end_run(true);
        return;
    }
    if (!method) return;
    const uint64_t generation = sys::process_token();
    PyObject* out = call_python([&] { return PyObject_CallNoArgs(method); });
    Py_DECREF(method);
    if (sys::process_token() != generation) {
        Py_XDECREF(out);
        end_forked_callback("enter_safe_state", true);
        return;
    }
    if (out) {
        Py_DECREF(out);
        return;
    }
    if (pending_stop()) {
        end_run(true);
    } else {
        call_python([] { PyErr_PrintEx(1); });
    }
    call_python([&] {
        const std::string shown = sys::escape_control_chars(name_);
        PySys_FormatStderr("[tavik] node '%s' raised in enter_safe_state; the node may not be safe\n", shown.c_str());
    });
}

}  // namespace tavik::py
