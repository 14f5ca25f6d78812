// Adding nodes: Scheduler.add and the common path add_node_internal that the
// node builder uses too. The object's name (and, without a rate option, its
// rate) is read, the object is wrapped in a node adapter, the options become
// a validated core registration, and the core scheduler admits it.
#include <fmt/format.h>

#include <cmath>

#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/rate_arg.hpp"
#include "python/runtime/node_adapter.hpp"
#include "python/runtime/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// The object's `rate` attribute as a float into `out`; nothing when it is
// missing or does not convert. False (the error set) only when the
// program's code that the look-up or the conversion ran raised SystemExit or
// KeyboardInterrupt.
bool rate_attribute(PyObject* node, std::optional<double>& out) {
    PyObject* rate = PyObject_GetAttrString(node, "rate");
    if (rate && rate != Py_None) {
        const double v = PyFloat_AsDouble(rate);
        if (!(v == -1.0 && PyErr_Occurred())) out = v;
    }
    Py_XDECREF(rate);
    return clear_ordinary_error();
}

// What calling an object amounts to, for the scheduler that calls it
// without awaiting what it returns.
enum class Awaitable {
    No,
    Function,  // an async def function (inspect sees through methods and partials of one)
    Call,      // an object whose __call__ is one
};

// Whether calling `fn` only makes a coroutine or an asynchronous generator,
// which the scheduler would never run: `fn` is an async def function, or what
// calling it calls in turn is (a partial's function, a callable object's
// __call__, a few steps deep). False (the error set) when the program's code
// that a look-up ran raised SystemExit or KeyboardInterrupt.
bool awaitable_call(PyObject* inspect, PyObject* partial, PyObject* fn, Awaitable* out) {
    *out = Awaitable::No;
    bool through_call = false;
    PyObject* obj = Py_NewRef(fn);
    for (int step = 0; obj != nullptr && step < 8; ++step) {
        int is_async = 0;
        for (const char* test : {"iscoroutinefunction", "isasyncgenfunction"}) {
            PyObject* r = PyObject_CallMethod(inspect, test, "O", obj);
            if (r) is_async = PyObject_IsTrue(r);
            Py_XDECREF(r);
            if (is_async < 0 || PyErr_Occurred()) {
                is_async = 0;
                if (!clear_ordinary_error()) break;
            }
            if (is_async == 1) break;
        }
        if (PyErr_Occurred()) break;
        if (is_async == 1) {
            *out = through_call ? Awaitable::Call : Awaitable::Function;
            break;
        }
        // A function, a method, a class or a built-in calls nothing the
        // program wrote that inspect has not already seen.
        PyObject* next = nullptr;
        if (partial && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(partial))) {
            next = PyObject_GetAttrString(obj, "func");
        } else if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_HEAPTYPE) && !PyFunction_Check(obj) &&
                   !PyMethod_Check(obj) && !PyType_Check(obj)) {
            // The class's __call__, which a call of the object runs, never
            // one the object itself holds under that name.
            next = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__call__");
            through_call = true;
        }
        Py_SETREF(obj, next);
        if (!obj && !clear_ordinary_error()) break;
    }
    Py_XDECREF(obj);
    return !PyErr_Occurred();
}

// Into `which` and `how`, the first of the node's callbacks (init, tick,
// shutdown, enter_safe_state) whose call only makes a coroutine: its body
// would never run while the callback counted as done. `which` is left empty
// when there is none. False (the error set) when inspect or functools cannot
// be imported, or when the program's code that a look-up ran raised
// SystemExit or KeyboardInterrupt.
bool async_callback(PyObject* node, const char** which, Awaitable* how) {
    PyObject* inspect = import_module("inspect");
    if (!inspect) return false;
    PyObject* functools = import_module("functools");
    PyObject* partial = functools ? PyObject_GetAttrString(functools, "partial") : nullptr;
    Py_XDECREF(functools);
    if (!partial || !PyType_Check(partial)) {
        Py_DECREF(inspect);
        Py_XDECREF(partial);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "functools.partial is not a class");
        return false;
    }
    for (const char* callback : {"init", "tick", "shutdown", "enter_safe_state"}) {
        PyObject* fn = PyObject_GetAttrString(node, callback);
        if (!fn) {
            if (!clear_ordinary_error()) break;
            continue;
        }
        const bool looked = awaitable_call(inspect, partial, fn, how);
        Py_DECREF(fn);
        if (!looked) break;
        if (*how != Awaitable::No) {
            *which = callback;
            break;
        }
    }
    Py_DECREF(partial);
    Py_DECREF(inspect);
    return !PyErr_Occurred();
}

bool optional_duration(const std::optional<double>& seconds, std::optional<std::chrono::nanoseconds>* out,
                       const char* param) {
    if (!seconds) return true;
    std::chrono::nanoseconds d{};
    if (!seconds_to_nanos(*seconds, &d, param)) return false;
    *out = d;
    return true;
}

}  // namespace

std::optional<FailurePolicy> failure_policy_named(const std::string& name, std::optional<std::uint32_t> max_retries,
                                                  std::optional<std::uint64_t> backoff_ms,
                                                  std::optional<std::uint32_t> max_failures,
                                                  std::optional<std::uint64_t> cooldown_ms) {
    auto ms = [](std::uint64_t m) { return WideDuration{m / 1000, static_cast<std::uint32_t>((m % 1000) * 1'000'000)}; };
    if (name == "fatal") return FailurePolicy::fatal();
    if (name == "restart") return FailurePolicy::restart(max_retries.value_or(5), ms(backoff_ms.value_or(100)));
    if (name == "skip") return FailurePolicy::skip(max_failures.value_or(5), ms(cooldown_ms.value_or(30000)));
    if (name == "ignore") return FailurePolicy::ignore();
    raise_text(PyExc_RuntimeError, fmt::format("Unknown failure policy '{}'. Use 'fatal', 'restart', 'skip', or 'ignore'",
                                               sys::escape_control_chars(name)));
    return std::nullopt;
}

bool add_node_internal(PyObject* scheduler, PyObject* node, const NodeOptions& options) {
    // A class is not a node: its init, tick and shutdown would be called
    // without an instance and fail at every call.
    if (PyType_Check(node)) {
        const char* cls = reinterpret_cast<PyTypeObject*>(node)->tp_name;
        return arg_error(PyExc_TypeError, "node", "a node object",
                         fmt::format("the class {0}; pass an instance, {0}()", cls));
    }
    // 1. the name
    PyObject* name_obj = PyObject_GetAttrString(node, "name");
    if (!name_obj) return false;
    std::string name;
    const bool named = arg_string(name_obj, &name, "name");
    Py_DECREF(name_obj);
    if (!named) return false;
    // An async def callback would never run: refused before anything is made.
    const char* async_one = nullptr;
    Awaitable how = Awaitable::No;
    if (!async_callback(node, &async_one, &how)) return false;
    if (async_one) {
        const bool call = how == Awaitable::Call;
        raise_text(PyExc_TypeError,
                   fmt::format("node '{0}': its {1} is {2}, which the scheduler would call without awaiting it, so "
                               "its body would never run. Define {3} with a plain def; to run asynchronous code "
                               "from it, hand the coroutine to an event loop of your own "
                               "(asyncio.run_coroutine_threadsafe on a loop running in another thread).",
                               name, async_one,
                               call ? "an object whose __call__ is an async def function" : "an async def function",
                               call ? "its __call__" : async_one));
        return false;
    }
    // 2. the rate
    std::optional<double> rate = options.rate;
    if (!rate && !rate_attribute(node, rate)) return false;
    // 3. the adapter over a record of its own, sharing the scheduler's flags
    SchedulerValue& s = scheduler_of(scheduler);
    auto record = std::make_shared<Guarded<NodeInfo>>(name);
    NodeRegistration reg(std::make_unique<PyNodeAdapter>(name, node, record, s.running, s.stop_requested, s.raised),
                         options.order);
    // 5. the rate must lie in the one range every entry point takes
    if (rate) {
        if (!check_rate_hz(*rate, "rate")) return false;
        // Validation derives the budget and deadline from it and, without an
        // explicit class, makes the node real-time.
        reg.rate_hz = *rate;
        reg.timing_rate_hz = *rate;
        reg.rate_source = options.rate ? options.rate_source : "its rate attribute";
    }
    // 6. the miss policy
    if (options.on_miss) {
        auto miss = parse_miss(*options.on_miss);
        if (!miss) {
            raise_text(PyExc_RuntimeError, fmt::format("Unknown miss policy '{}'. Use Miss.WARN, Miss.SKIP, Miss.SAFE_MODE, or "
                                        "Miss.STOP",
                                        sys::escape_control_chars(*options.on_miss))
                                );
            return false;
        }
        reg.on_miss = *miss;
    }
    // 7. the remaining options
    if (options.failure_policy) reg.failure_policy = options.failure_policy;
    if (options.execution_class) {
        const ExecutionClass& c = *options.execution_class;
        if (c.kind() == ExecutionClass::Kind::Compute) reg.compute();
        if (c.kind() == ExecutionClass::Kind::Event) reg.on(c.topic());
        if (c.kind() == ExecutionClass::Kind::AsyncIo) reg.async_io();
    }
    if (!optional_duration(options.budget, &reg.budget, "budget") ||
        !optional_duration(options.deadline, &reg.deadline, "deadline"))
        return false;
    if (options.priority) reg.rt_priority = options.priority;
    if (options.core) reg.core = static_cast<std::size_t>(*options.core);
    if (!optional_duration(options.watchdog, &reg.watchdog, "watchdog")) return false;
    // 8. admission, refused while a run holds the core scheduler
    bool running = false;
    std::optional<TavikError> invalid;
    const bool locked = s.inner->with([&](std::unique_ptr<Scheduler>& core) {
        if (!core) {
            running = true;
            return;
        }
        if (auto v = reg.validate(); !v.ok()) {
            invalid = std::move(v).error();
            return;
        }
        core->add_configured(std::move(reg));
    });
    if (!locked) return false;
    if (running) {
        PyErr_SetString(PyExc_RuntimeError, "Cannot add nodes while scheduler is running");
        return false;
    }
    if (invalid) {
        raise_text(PyExc_RuntimeError, fmt::format("Invalid node configuration: {}", invalid->to_string()));
        return false;
    }
    return true;
}

PyObject* scheduler_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node", "order", "rate", "rt", "failure_policy", "on_miss", "budget",
                                        "deadline"};
    static const ArgSpec sig("Scheduler.add()", names, 1);
    PyObject* a[8];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    NodeOptions o;
    std::optional<std::string> policy;
    if ((a[1] && !arg(a[1], u32(), &o.order, "order")) || !arg_optional_f64(a[2], &o.rate, "rate") ||
        (a[3] && !arg(a[3], boolean(), &o.rt, "rt")) || !arg_optional_string(a[4], &policy, "failure_policy") ||
        !arg_optional_string(a[5], &o.on_miss, "on_miss") || !arg_optional_f64(a[6], &o.budget, "budget") ||
        !arg_optional_f64(a[7], &o.deadline, "deadline"))
        return nullptr;
    if (policy) {
        o.failure_policy = failure_policy_named(*policy, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        if (!o.failure_policy) return nullptr;
    }
    if (!add_node_internal(self, a[0], o)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace tavik::py
