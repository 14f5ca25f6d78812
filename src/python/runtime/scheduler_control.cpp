// Changing how registered nodes are treated between runs: a node's rate, its
// tick budget and critical nodes with a watchdog. All three refuse while a
// run holds the core scheduler, so a running scheduler is never changed.
#include <fmt/format.h>

#include <chrono>

#include "python/kit/kit.hpp"
#include "python/kit/rate_arg.hpp"
#include "python/runtime/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// `count` units of `Unit` as nanoseconds, saturating at the largest duration
// (about 292 years) instead of wrapping.
template <class Unit>
std::chrono::nanoseconds saturating_nanos(std::uint64_t count) {
    constexpr auto per = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(1)).count();
    constexpr auto max = std::chrono::nanoseconds::max().count();
    if (count > static_cast<std::uint64_t>(max / per)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(count) * per);
}

// Applies `act` to the safety monitor of the object's core scheduler: the
// `running` error while a run holds it, the configuration error when the
// scheduler has not made its monitor yet.
template <class Act>
PyObject* with_safety_monitor(PyObject* self, const char* running, Act&& act) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    bool has_monitor = true;
    if (!change_core(self, running, [&](std::unique_ptr<Scheduler>& core) {
            has_monitor = core->monitors.safety != nullptr;
            if (has_monitor) act(*core->monitors.safety);
        }))
        return nullptr;
    if (!has_monitor) {
        return set_runtime_error(TavikError(ConfigError::Other{
            "Safety monitor not enabled. The scheduler sets it up when it first runs: call this after run(), "
            "run_for() or tick_once()."}));
    }
    Py_RETURN_NONE;
}

// The (node_name, <count>) arguments of set_tick_budget and add_critical_node.
bool name_and_count(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::string* name, std::uint64_t* count) {
    PyObject* a[2];
    return match_args(sig, args, nargs, kwnames, a) && arg_string(a[0], name, sig.names[0]) &&
           arg(a[1], u64(), count, sig.names[1]);
}

}  // namespace

PyObject* scheduler_set_node_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_name", "rate"};
    static const ArgSpec sig("Scheduler.set_node_rate()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::string name;
    double rate = 0.0;
    if (!arg_string(a[0], &name, "node_name") || !arg_new_node_rate_hz(a[1], &rate, "rate")) return nullptr;
    bool found = false;
    if (!change_core(self, "Cannot modify while scheduler is running", [&](std::unique_ptr<Scheduler>& core) {
            found = core->nodes.find(name) != nullptr;
            if (found) core->set_node_rate(name, rate);
        }))
        return nullptr;
    if (!found) {
        if (PyObject* type = not_found_error_type()) raise_text(type, fmt::format("Node '{}' not found", sys::escape_control_chars(name)));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* scheduler_set_tick_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_name", "us"};
    static const ArgSpec sig("Scheduler.set_tick_budget()", names, 2);
    std::string name;
    std::uint64_t us = 0;
    if (!name_and_count(sig, args, nargs, kwnames, &name, &us)) return nullptr;
    return with_safety_monitor(self, "Cannot set tick budget while scheduler is running", [&](SafetyMonitor& m) {
        m.set_tick_budget(name, saturating_nanos<std::chrono::microseconds>(us));
    });
}

PyObject* scheduler_add_critical_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_name", "timeout_ms"};
    static const ArgSpec sig("Scheduler.add_critical_node()", names, 2);
    std::string name;
    std::uint64_t ms = 0;
    if (!name_and_count(sig, args, nargs, kwnames, &name, &ms)) return nullptr;
    return with_safety_monitor(self, "Cannot add critical node while scheduler is running", [&](SafetyMonitor& m) {
        m.add_critical_node(name, saturating_nanos<std::chrono::milliseconds>(ms));
    });
}

}  // namespace tavik::py
