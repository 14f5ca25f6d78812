// NodeBuilder: the fluent alternative to Scheduler.add's keyword arguments.
// Each setter records one option on the builder and returns the builder;
// build() hands a copy of the options to add_node_internal and returns the
// scheduler. Miss names the deadline-miss policies.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "core/format.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/rate_arg.hpp"
#include "python/runtime/scheduler.hpp"

namespace tavik::py {
namespace {

// Each builder holds its own references to the scheduler and the node, plus the options gathered
// so far. build copies all three out, and traverse and clear below report and drop the two
// references.
struct BuilderValue {
    nb::object scheduler;
    nb::object node;
    NodeOptions options;
};

// Every caller in this file reaches this only while holding an ExclusiveBorrow on `self`, so no
// other call can change the options at the same moment.
NodeOptions& options_of(PyObject* self) { return unbox<BuilderValue>(self).options; }

// Returns a new reference to the same object, so calls can be chained. For example,
// `b.order(0).rate(100.0)` changes b twice and gives back b.
PyObject* same_builder(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// A setter of one argument: `Read` converts it (false with the error set),
// `Store` records it under the exclusive borrow.
template <class T>
using Reader = bool (*)(PyObject*, T*, const char*);

// The argument is matched and converted before the borrow is taken, so the borrow covers only the
// store. A bad argument or a failed borrow returns before Store and leaves the options as they
// were.
template <FunctionName Fn, FunctionName Param, class T, Reader<T> Read, void (*Store)(NodeOptions&, T&)>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {Param.text};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Starts from a zero value so `Read` always writes into a defined value, even on a path that
    // fails before it sets anything.
    T value{};
    if (!Read(a[0], &value, Param.text)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Store(options_of(self), value);
    return same_builder(self);
}

// These adapt the kit's converters to the Reader signature. Each one passes the parameter name
// along so a refusal can name the argument.
bool read_u32(PyObject* o, std::uint32_t* out, const char* p) { return arg(o, u32(), out, p); }
bool read_u64(PyObject* o, std::uint64_t* out, const char* p) { return arg(o, u64(), out, p); }
bool read_f64(PyObject* o, double* out, const char* p) { return arg(o, f64(), out, p); }
bool read_text(PyObject* o, std::string* out, const char* p) { return arg_string(o, out, p); }
// to_i32 does not name the argument itself, so add_param_note attaches the parameter's name to the
// error that is already set.
bool read_i32(PyObject* o, std::int32_t* out, const char* p) {
    if (to_i32(o, out)) return true;
    add_param_note(p);
    return false;
}

// The time checks: a value that is not a positive, finite number of seconds
// is refused with RuntimeError and the note naming the argument (one too
// large, below, with ValueError).
bool positive_finite(double v, const char* what, const char* p) {
    // NaN and both infinities fail isfinite, and 0 and negatives fail `v > 0.0`. arg_refused runs
    // only when one of these checks fails, and its result becomes the return value.
    return (std::isfinite(v) && v > 0.0) ||
           arg_refused(p, fmt::format("{} must be positive and finite", what), PyExc_RuntimeError);
}

// A budget or deadline far longer than any tick: most likely meant in
// milliseconds or microseconds.
// The value is shown with three decimals unless they would hide why it is
// refused (5.0001 is not 5.000) or run long (1e+20, not 21 digits and
// three zeros); the suggestions are the decimals the user means, not the
// doubles a division leaves (0.0050001, not 0.0050000999999999995).
bool unusually_large(const char* what, double v, double limit, const char* p) {
    // Worked case: 2.5 becomes "2.500", which parses back to 2.5, so it is shown as 2.500. 5.0001
    // becomes "5.000", which parses back to 5.0, so short_float is used instead. Any value of 1e15
    // or more always uses short_float.
    const std::string three = fixed_float(v, 3);
    const bool exact = v < 1e15 && std::strtod(three.c_str(), nullptr) == v;
    // A budget says too how many ticks it spans at the slowest rate meant.
    const std::string ticks = std::string_view(what) == "budget"
                                  ? fmt::format(" (>{} ticks at any reasonable rate)", short_float(v))
                                  : std::string();
    // The two suggestions are v divided by 1e3 and by 1e6, each passed through rounded_float with
    // 15. The limit shown is the one the caller passed: 1 for a budget, 5 for a deadline.
    return arg_refused(p, fmt::format("{}={}s is unusually large{}: a {} is in seconds (at most {} s here). For {} "
                                      "milliseconds give {}, for {} microseconds {}",
                                      what, exact ? three : short_float(v), ticks, what, short_float(limit),
                                      short_float(v), rounded_float(v / 1e3, 15), short_float(v),
                                      rounded_float(v / 1e6, 15)));
}

// The checks run in this order: conversion, then positive and finite, then the 1 s ceiling. For
// example, 300e-6 passes, 1.0 passes because the test is <=, and 1.5 is refused as unusually
// large.
bool read_budget(PyObject* o, double* out, const char* p) {
    if (!read_f64(o, out, p) || !positive_finite(*out, "budget", p)) return false;
    return *out <= 1.0 || unusually_large("budget", *out, 1.0, p);
}

// Same order as read_budget, with a 5 s ceiling. For example, 900e-6 and 5.0 pass, and 6.0 is
// refused.
bool read_deadline(PyObject* o, double* out, const char* p) {
    if (!read_f64(o, out, p) || !positive_finite(*out, "deadline", p)) return false;
    return *out <= 5.0 || unusually_large("deadline", *out, 5.0, p);
}

// A watchdog has no upper ceiling here. Only the positive and finite check applies.
bool read_watchdog(PyObject* o, double* out, const char* p) {
    return read_f64(o, out, p) && positive_finite(*out, "watchdog", p);
}

void store_order(NodeOptions& o, std::uint32_t& v) { o.order = v; }
// The rate is recorded together with the name of the call that set it, ".rate()".
void store_rate(NodeOptions& o, double& v) {
    o.rate = v;
    o.rate_source = ".rate()";
}
void store_budget(NodeOptions& o, double& v) { o.budget = v; }
void store_deadline(NodeOptions& o, double& v) { o.deadline = v; }
void store_watchdog(NodeOptions& o, double& v) { o.watchdog = v; }
// The policy text is stored as given; nothing in this file checks it against Miss's texts. It is
// moved because the setter's local copy is not used after Store.
void store_on_miss(NodeOptions& o, std::string& v) { o.on_miss = std::move(v); }
// `on`, `compute` and `async_io` all overwrite the same execution_class field, so whichever of
// them is called last decides the class.
void store_event(NodeOptions& o, std::string& v) { o.execution_class = ExecutionClass::event(v); }
void store_priority(NodeOptions& o, std::int32_t& v) { o.priority = v; }
void store_core(NodeOptions& o, std::uint64_t& v) { o.core = v; }

// This is a setter that takes no arguments. `Make` builds the execution class, which replaces any
// class set before.
template <FunctionName Fn, ExecutionClass (*Make)()>
PyObject* set_class(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    options_of(self).execution_class = Make();
    return same_builder(self);
}

// A missing or None argument leaves the optional empty, so failure_policy_named decides that
// number itself. The converter is u32 for the std::uint32_t fields and u64 otherwise.
template <class T>
bool optional_number(PyObject* o, std::optional<T>* out, const char* p) {
    if (!o || o == Py_None) return true;
    T v{};
    if (!arg(o, std::is_same_v<T, std::uint32_t> ? u32() : u64(), &v, p)) return false;
    *out = v;
    return true;
}

// Only `name` is required. All five arguments are converted, and the policy is built, before the
// builder is borrowed. An empty result from failure_policy_named returns without touching the
// options.
PyObject* failure_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "max_retries", "backoff_ms", "max_failures", "cooldown_ms"};
    static const ArgSpec sig("NodeBuilder.failure_policy()", names, 1);
    PyObject* a[5];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    std::optional<std::uint32_t> retries, failures;
    std::optional<std::uint64_t> backoff, cooldown;
    if (!arg_string(a[0], &name, "name") || !optional_number(a[1], &retries, "max_retries") ||
        !optional_number(a[2], &backoff, "backoff_ms") || !optional_number(a[3], &failures, "max_failures") ||
        !optional_number(a[4], &cooldown, "cooldown_ms"))
        return nullptr;
    auto policy = failure_policy_named(name, retries, backoff, failures, cooldown);
    if (!policy) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    options_of(self).failure_policy = *policy;
    return same_builder(self);
}

// Values are copied out under the borrow, and the borrow ends before add_node_internal runs. The
// builder keeps its options afterwards, so a second build adds the node again with the same
// options.
PyObject* build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeBuilder.build()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    nb::object scheduler, node;
    NodeOptions options;
    {
        ExclusiveBorrow borrow(self);
        if (!borrow) return nullptr;
        BuilderValue& b = unbox<BuilderValue>(self);
        scheduler = b.scheduler;
        node = b.node;
        options = b.options;
    }
    // Every node added through the builder has rt false, whatever the options held.
    options.rt = false;
    if (!add_node_internal(scheduler.ptr(), node.ptr(), options)) return nullptr;
    // Hands the builder's copy of the scheduler reference to the caller, so `.build()` evaluates
    // to the scheduler.
    return scheduler.release().ptr();
}

// Each docstring begins "name($self, ...)\n--\n\n", which Python reads as the method's text
// signature.
const PyMethodDef kMethods[] = {
    method("order", setter<"NodeBuilder.order()", "order", std::uint32_t, read_u32, store_order>,
           "order($self, order)\n--\n\nSet execution order (lower = earlier in tick sequence)."),
    method("rate", setter<"NodeBuilder.rate()", "rate", double, arg_rate_hz, store_rate>,
           "rate($self, rate)\n--\n\nSet node-specific tick rate in Hz."),
    method("budget", setter<"NodeBuilder.budget()", "seconds", double, read_budget, store_budget>,
           "budget($self, seconds)\n--\n\nSet tick budget in seconds (e.g., ``300e-6`` for 300\u03bcs).\n\n"
           "Overrides the auto-derived budget (80% of period from ``rate()``)."),
    method("deadline", setter<"NodeBuilder.deadline()", "seconds", double, read_deadline, store_deadline>,
           "deadline($self, seconds)\n--\n\nSet tick deadline in seconds (e.g., ``900e-6`` for 900\u03bcs).\n\n"
           "Overrides the auto-derived deadline (95% of period from ``rate()``)."),
    method("on_miss", setter<"NodeBuilder.on_miss()", "policy", std::string, read_text, store_on_miss>,
           "on_miss($self, policy)\n--\n\nSet deadline miss policy: Miss.WARN, Miss.SKIP, Miss.SAFE_MODE, Miss.STOP."),
    method("failure_policy", failure_policy,
           "failure_policy($self, name, max_retries=None, backoff_ms=None, max_failures=None, cooldown_ms=None)\n--\n\n"
           "Set the failure policy: 'fatal', 'restart', 'skip' or 'ignore'.\n\n"
           "'restart' takes max_retries (default 5) and backoff_ms (default 100);\n"
           "'skip' takes max_failures (default 5) and cooldown_ms (default 30000).\n\n"
           "Examples:\n    .failure_policy(\"restart\")\n"
           "    .failure_policy(\"restart\", max_retries=10, backoff_ms=200)\n"
           "    .failure_policy(\"skip\", max_failures=3, cooldown_ms=5000)"),
    method("on", setter<"NodeBuilder.on()", "topic", std::string, read_text, store_event>,
           "on($self, topic)\n--\n\nSet event-driven execution: node ticks when `topic` receives data.\n\n"
           "Only sends made in this process wake the node: a message another process\n"
           "sends on `topic` reaches the topic but does not tick the node. For data from\n"
           "another process, give the node a rate and read the topic in its tick.\n\n"
           "Example:\n    scheduler.node(detector).on(\"camera.frame\").build()"),
    method("compute", set_class<"NodeBuilder.compute()", ExecutionClass::compute>,
           "compute($self)\n--\n\nSet compute execution class (CPU-bound work on thread pool)."),
    method("async_io", set_class<"NodeBuilder.async_io()", ExecutionClass::async_io>,
           "async_io($self)\n--\n\nSet async I/O execution class (I/O-bound work on the async runtime)."),
    method("priority", setter<"NodeBuilder.priority()", "prio", std::int32_t, read_i32, store_priority>,
           "priority($self, prio)\n--\n\nSet SCHED_FIFO real-time priority (1-99, HIGHER = more urgent).\n\n"
           "Nodes that set nothing default to 80. This is the operating system's priority of\n"
           "the node's real-time thread, not the execution order (`order`, lower runs earlier)."),
    method("core", setter<"NodeBuilder.core()", "cpu_id", std::uint64_t, read_u64, store_core>,
           "core($self, cpu_id)\n--\n\nPin this node to a specific CPU core."),
    method("watchdog", setter<"NodeBuilder.watchdog()", "seconds", double, read_watchdog, store_watchdog>,
           "watchdog($self, seconds)\n--\n\nSet per-node watchdog timeout in seconds."),
    method("build", build, "build($self)\n--\n\nFinalize and add the node to the scheduler."),
};

// Each attribute maps to the lowercase text that on_miss stores. For example, Miss.SAFE_MODE is
// "safe_mode".
const ClassConstant kMissConstants[] = {
    {"WARN", "warn"}, {"SKIP", "skip"}, {"SAFE_MODE", "safe_mode"}, {"STOP", "stop"}};

// Instances of a heap type report their type as well as the scheduler and node references they
// hold.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    BuilderValue& b = unbox<BuilderValue>(self);
    Py_VISIT(b.scheduler.ptr());
    Py_VISIT(b.node.ptr());
    return 0;
}

// Dropping both references lets the cycle collector break a cycle that passes through a builder.
int clear(PyObject* self) {
    BuilderValue& b = unbox<BuilderValue>(self);
    b.scheduler.reset();
    b.node.reset();
    return 0;
}

}  // namespace

// `collected` attaches traverse and clear to the class, so the cycle collector can see builders.
const ValueClass kNodeBuilder = collected(
    in_module(value_class<BuilderValue>("NodeBuilder",
                                        "Fluent builder for adding nodes to the scheduler.\n\nExample:\n"
                                        "    scheduler.node(my_node).order(0).rate(100.0).build()",
                                        nullptr, kMethods),
              "tavik._tavik"),
    traverse, clear);

// Miss holds no per-instance value. It exists only to carry the four constants.
const ValueClass kMiss = with_constants(
    in_module(value_class<NoValue>(
                  "Miss",
                  "What a real-time node's deadline miss does: the texts that the `on_miss`\n"
                  "argument of `Scheduler.add` and `NodeBuilder.on_miss` take.\n\n"
                  "WARN counts the miss and does nothing more; SKIP skips the node's next tick;\n"
                  "SAFE_MODE calls the node's `enter_safe_state()` (a method the node may define to\n"
                  "stop its actuators) until it meets its deadline again; STOP is an emergency stop\n"
                  "that ends the run.\n\n"
                  "Example:\n"
                  "    sched.add(motor, rate=1000.0, budget=300e-6, deadline=900e-6,\n"
                  "              on_miss=tavik.Miss.SAFE_MODE)\n"
                  "    sched.node(motor).rate(1000.0).on_miss(tavik.Miss.SAFE_MODE).build()",
                  nullptr),
              "tavik._tavik"),
    kMissConstants);

// nb::borrow takes new references to both objects, and the options start from their defaults.
PyObject* make_node_builder(PyObject* scheduler, PyObject* node) {
    return box(kNodeBuilder, BuilderValue{nb::borrow(scheduler), nb::borrow(node), NodeOptions{}});
}

}  // namespace tavik::py
