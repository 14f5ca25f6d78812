// Looking at a Scheduler: status text, name, tick counter, nodes and their
// statistics, platform capabilities, real-time degradations and safety
// statistics. Each answer is copied out of the core scheduler under its lock;
// while a run holds the scheduler every method gives its fixed answer (or
// its "running" error) at once.
#include <fmt/format.h>

#include "python/kit/kit.hpp"
#include "python/runtime/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// A dict built key by key; `ok` turns false at the first failure.
struct DictBuilder {
    // PyDict_New can fail; `ok` then starts false, so every later put only releases its value and
    // finish() returns null with the allocation error still set.
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr;

    // Takes ownership of `value` whatever happens. A null value (a failed conversion, its Python
    // error set) makes `ok` false. After the first failure, later values are released and never
    // stored, so the first error is the one left set.
    void put(const char* key, PyObject* value) {
        if (!ok || !value) {
            ok = false;
            Py_XDECREF(value);
            return;
        }
        // The dict takes its own reference to the value, so ours is dropped after the insert
        // whether or not the insert succeeded.
        ok = PyDict_SetItemString(dict, key, value) == 0;
        Py_DECREF(value);
    }
    // Gives the new dict to the caller only when every put succeeded; otherwise the dict is freed
    // and null is returned, with the failing call's error still set.
    PyObject* finish() {
        if (ok) return dict;
        Py_XDECREF(dict);
        return nullptr;
    }
};

// One node's statistics and what its run did to it: its lifecycle state
// ("Running", "Crashed: <why>", ...), its health and whether it was stopped.
struct NodeReport {
    NodeMetrics metrics;
    std::string state;
    NodeHealthState health = NodeHealthState::Healthy;
    bool stopped = false;
};

// Entry i of metrics() is taken as the statistics of registered node i. Entries past the last
// registered node are reported as away nodes, so the list can be longer than `core.nodes`.
std::vector<NodeReport> node_reports(const Scheduler& core) {
    std::vector<NodeMetrics> metrics = core.metrics();
    std::vector<NodeReport> out;
    out.reserve(metrics.size());
    for (std::size_t i = 0; i < core.nodes.size(); ++i) {
        const RegisteredNode& n = core.nodes[i];
        // Health is read with an atomic load. The state text comes from the core scheduler's own
        // description of the node.
        out.push_back({std::move(metrics[i]), core.node_state(n), n.health.load(), n.stopped});
    }
    // A node still held by a thread an ended run left behind.
    for (std::size_t i = core.nodes.size(); i < metrics.size(); ++i) {
        // For example, with 3 registered nodes and 5 metric entries, entries 3 and 4 get the away
        // state, Unhealthy and stopped=True.
        out.push_back({std::move(metrics[i]), std::string(NodeTable::kAwayState), NodeHealthState::Unhealthy, true});
    }
    return out;
}

// `rate_hz` is the scheduler's tick rate, the same for every node whatever
// its own rate.
PyObject* metrics_dict(const NodeReport& r, double rate_hz) {
    // Builds 17 keys. Every key name matches its field except rate_hz, which is the scheduler's
    // rate. Returns null with a Python error if any conversion or insertion fails.
    const NodeMetrics& m = r.metrics;
    DictBuilder d;
    d.put("name", str_result(m.name));
    d.put("order", PyLong_FromUnsignedLong(m.order));
    d.put("rate_hz", PyFloat_FromDouble(rate_hz));
    d.put("total_ticks", PyLong_FromUnsignedLongLong(m.total_ticks));
    d.put("successful_ticks", PyLong_FromUnsignedLongLong(m.successful_ticks));
    d.put("failed_ticks", PyLong_FromUnsignedLongLong(m.failed_ticks));
    d.put("errors_count", PyLong_FromUnsignedLongLong(m.errors_count));
    d.put("avg_tick_duration_ms", PyFloat_FromDouble(m.avg_tick_duration_ms));
    d.put("min_tick_duration_ms", PyFloat_FromDouble(m.min_tick_duration_ms));
    d.put("max_tick_duration_ms", PyFloat_FromDouble(m.max_tick_duration_ms));
    d.put("last_tick_duration_ms", PyFloat_FromDouble(m.last_tick_duration_ms));
    d.put("uptime_seconds", PyFloat_FromDouble(m.uptime_seconds));
    d.put("messages_sent", PyLong_FromUnsignedLongLong(m.messages_sent));
    d.put("messages_received", PyLong_FromUnsignedLongLong(m.messages_received));
    d.put("state", str_result(r.state));
    d.put("health", str_result(health_name(r.health)));
    d.put("stopped", bool_result(r.stopped));
    return d.finish();
}

// The single str argument of a method named `fn`.
bool name_arg(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string* out) {
    // `a[0]` is read only after match_args has filled it, because of the short circuit. The
    // parameter's own name goes into any conversion error.
    PyObject* a[1];
    return match_args(sig, args, nargs, kwnames, a) && arg_string(a[0], out, sig.names[0]);
}

// The report of the first node named `name`.
std::optional<NodeReport> first_named(const Scheduler& core, const std::string& name) {
    // Rebuilds every report on each call. The first match wins, so with duplicate names a
    // registered node comes before an away entry. Moving out of the range's temporary vector is
    // allowed because it lives until the loop ends.
    for (NodeReport& r : node_reports(core))
        if (r.metrics.name == name) return std::move(r);
    return std::nullopt;
}

// Single-parameter name lists for ArgSpec. get_node_stats takes `node_name`, while has_node,
// remove_node and get_node_info take `name`.
const char* const kNameParam[] = {"name"};
const char* const kNodeNameParam[] = {"node_name"};

}  // namespace

PyObject* scheduler_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once, on the first call. With no parameter list given, no argument is accepted.
    static const ArgSpec sig("Scheduler.status()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::string> text;
    // read_core returns false only with a Python error set. `text` stays empty while a run holds
    // the scheduler, which gives "running".
    if (!read_core(self, [](const Scheduler& c) { return c.status(); }, &text)) return nullptr;
    return str_result(text ? *text : "running");
}

PyObject* scheduler_has_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.has_node()", kNameParam, 1);
    std::string name;
    if (!name_arg(sig, args, nargs, kwnames, &name)) return nullptr;
    std::optional<bool> found;
    // A linear scan under the lock. An empty `found` (a run in progress) answers False, not an
    // error.
    auto has = [&](const Scheduler& c) {
        for (const std::string& n : c.node_list())
            if (n == name) return true;
        return false;
    };
    if (!read_core(self, has, &found)) return nullptr;
    return bool_result(found.value_or(false));
}

PyObject* scheduler_has_full_rt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.has_full_rt()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<bool> full;
    // Only High severity counts, so a platform with only lower-severity degradations, or with
    // none, is full real-time. While a run holds the scheduler the answer is False.
    auto no_high = [](const Scheduler& c) {
        for (const RtFeatureDegradation& d : c.platform.rt_degradations)
            if (d.severity == DegradationSeverity::High) return false;
        return true;
    };
    if (!read_core(self, no_high, &full)) return nullptr;
    return bool_result(full.value_or(false));
}

// The name is still checked first, so a malformed call gets the argument error. A well-formed call
// always raises NotImplementedError and never touches the scheduler.
PyObject* scheduler_remove_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.remove_node()", kNameParam, 1);
    std::string name;
    if (!name_arg(sig, args, nargs, kwnames, &name)) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError,
                    "Scheduler.remove_node() is not supported: the scheduler cannot remove a node at runtime \xe2\x80\x94 "
                    "a 'removed' node would keep executing. Construct the scheduler without the node, or gate the "
                    "node's work inside its own tick().");
    return nullptr;
}

PyObject* scheduler_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.capabilities()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Outer empty means a run holds the scheduler; inner empty means the platform has no
    // capabilities. Either way the answer is None.
    std::optional<std::optional<RuntimeCapabilities>> caps;
    if (!read_core(self, [](const Scheduler& c) { return c.platform.capabilities; }, &caps)) return nullptr;
    if (!caps || !*caps) Py_RETURN_NONE;
    const RuntimeCapabilities& c = **caps;
    // The Python keys are renamed from the core fields: can_set_rt_priority becomes
    // rt_priority_available, and the FIFO bounds become max/min_rt_priority.
    DictBuilder d;
    d.put("preempt_rt", bool_result(c.preempt_rt));
    d.put("rt_priority_available", bool_result(c.can_set_rt_priority));
    d.put("max_rt_priority", PyLong_FromLong(c.fifo_priority_max));
    d.put("min_rt_priority", PyLong_FromLong(c.fifo_priority_min));
    return d.finish();
}

PyObject* scheduler_current_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.current_tick()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::uint64_t> tick;
    // A run in progress reads as tick 0.
    if (!read_core(self, [](const Scheduler& c) { return c.run_state.tick_count(); }, &tick)) return nullptr;
    return PyLong_FromUnsignedLongLong(tick.value_or(0));
}

PyObject* scheduler_degradations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.degradations()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::vector<RtFeatureDegradation>> list;
    if (!read_core(self, [](const Scheduler& c) { return c.platform.rt_degradations; }, &list)) return nullptr;
    // While a run holds the scheduler this is an empty list. A failed PyList_New returns null with
    // its error.
    PyObject* out = PyList_New(0);
    if (!out || !list) return out;
    for (const RtFeatureDegradation& deg : *list) {
        DictBuilder d;
        d.put("feature", str_result(rt_feature_debug(deg.feature)));
        d.put("reason", str_result(deg.reason));
        d.put("severity", str_result(severity_debug(deg.severity)));
        PyObject* item = d.finish();
        // On any failure the item, if it was built, and the partial list are both released.
        // PyList_Append adds its own reference, so the item's is dropped after a successful
        // append.
        if (!item || PyList_Append(out, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return out;
}

PyObject* scheduler_safety_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.safety_stats()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::optional<SafetyStats>> stats;
    // With no safety monitor the inner optional is empty, and the method returns None, just as it
    // does during a run.
    auto read = [](const Scheduler& c) -> std::optional<SafetyStats> {
        if (!c.monitors.safety) return std::nullopt;
        return c.monitors.safety->get_stats();
    };
    if (!read_core(self, read, &stats)) return nullptr;
    if (!stats || !*stats) Py_RETURN_NONE;
    const SafetyStats& s = **stats;
    DictBuilder d;
    d.put("state", str_result(safety_state_name(s.state)));
    d.put("budget_overruns", PyLong_FromUnsignedLongLong(s.budget_overruns));
    d.put("deadline_misses", PyLong_FromUnsignedLongLong(s.deadline_misses));
    d.put("watchdog_expirations", PyLong_FromUnsignedLongLong(s.watchdog_expirations));
    d.put("degrade_activations", PyLong_FromUnsignedLongLong(s.degrade_activations));
    return d.finish();
}

PyObject* scheduler_get_all_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.get_all_nodes()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::vector<NodeReport>> all;
    if (!read_core(self, [](const Scheduler& c) { return node_reports(c); }, &all)) return nullptr;
    // Unlike the counting queries, this one raises rather than returning an empty answer while a
    // run holds the scheduler.
    if (!all) {
        PyErr_SetString(PyExc_RuntimeError, "Node list unavailable while scheduler is running");
        return nullptr;
    }
    // The list is created with its slots still empty. PyList_SET_ITEM takes over each item's
    // reference, and freeing the list on a failure releases only the slots already filled.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(all->size()));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < all->size(); ++i) {
        // The tick rate is read from the Python object, not from the core, and is the same for
        // every entry.
        PyObject* item = metrics_dict((*all)[i], scheduler_of(self).tick_rate);
        if (!item) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

PyObject* scheduler_get_node_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.get_node_info()", kNameParam, 1);
    std::string name;
    if (!name_arg(sig, args, nargs, kwnames, &name)) return nullptr;
    std::optional<std::optional<NodeReport>> found;
    // The answer is only the node's order number. Both a run in progress and an unknown name give
    // None.
    if (!read_core(self, [&](const Scheduler& c) { return first_named(c, name); }, &found)) return nullptr;
    if (!found || !*found) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong((*found)->metrics.order);
}

PyObject* scheduler_get_node_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.get_node_count()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::size_t> count;
    // A run in progress reads as 0 nodes.
    if (!read_core(self, [](const Scheduler& c) { return c.node_list().size(); }, &count)) return nullptr;
    return PyLong_FromSize_t(count.value_or(0));
}

PyObject* scheduler_get_node_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.get_node_names()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::vector<std::string>> names;
    if (!read_core(self, [](const Scheduler& c) { return c.node_list(); }, &names)) return nullptr;
    // A run in progress gives an empty list.
    return names ? str_list(*names) : PyList_New(0);
}

PyObject* scheduler_get_node_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.get_node_stats()", kNodeNameParam, 1);
    std::string name;
    if (!name_arg(sig, args, nargs, kwnames, &name)) return nullptr;
    std::optional<std::optional<NodeReport>> found;
    if (!read_core(self, [&](const Scheduler& c) { return first_named(c, name); }, &found)) return nullptr;
    // The errors differ by cause: a run in progress raises RuntimeError, and an unknown name
    // raises the not-found type. Control characters in the name are escaped before it goes into
    // the message.
    if (!found) {
        PyErr_SetString(PyExc_RuntimeError, "Stats unavailable while scheduler is running");
        return nullptr;
    }
    if (!*found) {
        if (PyObject* type = not_found_error_type()) raise_text(type, fmt::format("Node '{}' not found", sys::escape_control_chars(name)));
        return nullptr;
    }
    return metrics_dict(**found, scheduler_of(self).tick_rate);
}

PyObject* scheduler_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.scheduler_name()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<std::string> name;
    if (!read_core(self, [](const Scheduler& c) { return c.settings.name; }, &name)) return nullptr;
    // While a run holds the scheduler the fixed name "PythonScheduler" is returned.
    return str_result(name ? *name : "PythonScheduler");
}

}  // namespace tavik::py
