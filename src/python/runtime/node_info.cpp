// NodeInfo: logging in a node's name, its tick statistics and state, free
// text data, the move to the error state and the stop request. The record
// is shared with the node adapter that made the object (or, for a NodeInfo
// made from Python, with nobody); its mutex is taken with the interpreter
// lock held, and no Python code runs while it is held.
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

#include "core/log_buffer.hpp"
#include "core/log_level.hpp"
#include "core/tlog.hpp"
#include "python/runtime/node.hpp"

namespace tavik::py {
namespace {

// Gives the record and running flag that the Python object carries.
NodeInfoValue& self_value(PyObject* self) { return unbox<NodeInfoValue>(self); }

// Runs `fn(record)` under the record's lock; false with the poisoned-lock
// error set.
template <class F>
bool with_record(PyObject* self, F&& fn) {
    // `with` returns false with the poisoned-lock error set, and every caller returns nullptr on
    // that result.
    return self_value(self).record->with(std::forward<F>(fn));
}

// A NodeInfo made from Python gets a fresh record of its own and no running flag. Its request_stop
// therefore changes nothing.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"name"};
    static const ArgSpec sig("NodeInfo.__new__()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    std::string name;
    if (!arg_string(a[0], &name, "name")) return nullptr;
    return make_node_info(std::make_shared<Guarded<NodeInfo>>(std::move(name)), nullptr);
}

// One str argument named `Param`.
template <FunctionName Fn, FunctionName Param>
bool one_text(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string* out) {
    static const char* const names[] = {Param.text};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return false;
    return arg_string(a[0], out, Param.text);
}

// A type passes when the maximum level is above the next more severe level. For example, at
// kLevelWarn, warnings and errors pass but info and debug do not. Every other type, such as
// Publish and Subscribe, always passes.
bool level_allows(LogType type) {
    const uint8_t level = max_level();
    switch (type) {
        case LogType::Info: return level > kLevelWarn;
        case LogType::Debug: return level > kLevelInfo;
        case LogType::Warning: return level > kLevelError;
        case LogType::Error: return level > kLevelOff;
        default: return true;
    }
}

template <FunctionName Fn, LogType Type>
PyObject* log_plain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string message;
    if (!one_text<Fn, "message">(args, nargs, kwnames, &message)) return nullptr;
    // Plain info and debug messages never touch the record, which is why `self` goes unused.
    if (level_allows(Type)) log_with_context(Type, std::move(message));
    Py_RETURN_NONE;
}

// Warnings and errors are printed whatever the record's state, then tracked.
template <FunctionName Fn, LogType Type>
PyObject* log_tracked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string message;
    if (!one_text<Fn, "message">(args, nargs, kwnames, &message)) return nullptr;
    // The message is copied here rather than moved, because track_warning or track_error still
    // needs it afterwards.
    if (level_allows(Type)) log_with_context(Type, message);
    const bool ok = with_record(self, [&](NodeInfo& r) {
        if (Type == LogType::Warning) {
            r.track_warning(message);
        } else {
            r.track_error(message);
        }
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// An IPC entry always carries tick number 0. Its tick time is the record's elapsed time in the
// current tick, and the caller's measured ipc_ns goes alongside it.
LogEntry ipc_entry(NodeInfo& r, LogType type, std::string topic, std::string summary, std::uint64_t ipc_ns) {
    LogEntry e;
    e.timestamp = local_timestamp();
    e.tick_number = 0;
    e.node_name = r.name;
    e.log_type = type;
    e.topic = std::move(topic);
    e.message = std::move(summary);
    e.tick_us = r.tick_elapsed_us();
    e.ipc_ns = ipc_ns;
    return e;
}

// All three arguments are required. ipc_ns must fit a u64 or the call fails before the record is
// locked.
template <FunctionName Fn, LogType Type>
PyObject* log_ipc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "data_repr", "ipc_ns"};
    static const ArgSpec sig(Fn.text, names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string topic, data;
    std::uint64_t ipc_ns = 0;
    if (!arg_string(a[0], &topic, "topic") || !arg_string(a[1], &data, "data_repr") ||
        !arg(a[2], u64(), &ipc_ns, "ipc_ns"))
        return nullptr;
    // The entry is appended while the record is held, as the adapter's
    // tick stamps it.
    const bool ok =
        with_record(self, [&](NodeInfo& r) { publish_log(ipc_entry(r, Type, std::move(topic), std::move(data), ipc_ns)); });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// An existing key is overwritten. Both texts are moved into the map under the lock.
PyObject* set_custom_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key", "value"};
    static const ArgSpec sig("NodeInfo.set_custom_data()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string key, value;
    if (!arg_string(a[0], &key, "key") || !arg_string(a[1], &value, "value")) return nullptr;
    if (!with_record(self, [&](NodeInfo& r) { r.custom_data[std::move(key)] = std::move(value); })) return nullptr;
    Py_RETURN_NONE;
}

// The value is copied out under the lock and the str is built only after the lock is released. A
// missing key answers None rather than raising, and with Remove it also leaves the map unchanged.
template <FunctionName Fn, bool Remove>
PyObject* take_custom_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string key;
    if (!one_text<Fn, "key">(args, nargs, kwnames, &key)) return nullptr;
    std::optional<std::string> found;
    const bool ok = with_record(self, [&](NodeInfo& r) {
        auto it = r.custom_data.find(key);
        if (it == r.custom_data.end()) return;
        found = it->second;
        if (Remove) r.custom_data.erase(it);
    });
    if (!ok) return nullptr;
    if (!found) Py_RETURN_NONE;
    return str_result(*found);
}

// The keys are copied into owned strings under the lock, and the list is built after release.
// PyList_SET_ITEM takes over each string's reference. If a str fails, the half-filled list is
// released and nullptr is returned.
PyObject* custom_data_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeInfo.custom_data_keys()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::vector<std::string> keys;
    if (!with_record(self, [&](NodeInfo& r) {
            for (auto k : r.custom_data_keys()) keys.emplace_back(k);
        }))
        return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(keys.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject* s = str_result(keys[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

// A method without parameters answering one value read under the lock.
template <FunctionName Fn, PyObject* (*Read)(const NodeInfo&)>
PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    PyObject* out = nullptr;
    // Building a small int or float runs no Python code.
    if (!with_record(self, [&](NodeInfo& r) { out = Read(r); })) return nullptr;
    return out;
}

// These read one field of the record's metrics each, to be passed to `read` as its Read function.
PyObject* total_ticks(const NodeInfo& r) { return PyLong_FromUnsignedLongLong(r.metrics.total_ticks); }
PyObject* error_count(const NodeInfo& r) { return PyLong_FromUnsignedLongLong(r.metrics.errors_count); }
PyObject* failed(const NodeInfo& r) { return PyLong_FromUnsignedLongLong(r.metrics.failed_ticks); }
PyObject* successful(const NodeInfo& r) { return PyLong_FromUnsignedLongLong(r.metrics.successful_ticks); }
PyObject* average(const NodeInfo& r) { return PyFloat_FromDouble(r.metrics.avg_tick_duration_ms); }
// The result is clamped to 0.0 when the clock reads no later than created_at, so it never goes
// negative.
PyObject* uptime(const NodeInfo& r) {
    const auto now = mono_now();
    const double s = now > r.created_at ? std::chrono::duration<double>(now - r.created_at).count() : 0.0;
    return PyFloat_FromDouble(s);
}

// The whole metrics struct is copied under the lock, and the dict is built afterwards. Every value
// becomes a float, so a count of 10 comes back as 10.0, and a count above 2^53 loses its lowest
// digits.
PyObject* get_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeInfo.get_metrics()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    NodeMetrics m;
    if (!with_record(self, [&](NodeInfo& r) { m = r.metrics; })) return nullptr;
    const std::pair<const char*, double> items[] = {
        {"total_ticks", static_cast<double>(m.total_ticks)},
        {"successful_ticks", static_cast<double>(m.successful_ticks)},
        {"failed_ticks", static_cast<double>(m.failed_ticks)},
        {"errors_count", static_cast<double>(m.errors_count)},
        {"avg_tick_duration_ms", m.avg_tick_duration_ms},
        {"min_tick_duration_ms", m.min_tick_duration_ms},
        {"max_tick_duration_ms", m.max_tick_duration_ms},
        {"last_tick_duration_ms", m.last_tick_duration_ms},
    };
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& [key, v] : items) {
        PyObject* f = PyFloat_FromDouble(v);
        // Py_XDECREF covers the case where `f` is null. PyDict_SetItemString does not take over
        // `f`, so it is released on both paths.
        if (!f || PyDict_SetItemString(dict, key, f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(f);
    }
    return dict;
}

// The state change and its message are handled by NodeInfo::transition_to_error under the record's
// lock.
PyObject* transition_to_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string message;
    if (!one_text<"NodeInfo.transition_to_error()", "error_msg">(args, nargs, kwnames, &message)) return nullptr;
    if (!with_record(self, [&](NodeInfo& r) { r.transition_to_error(message); })) return nullptr;
    Py_RETURN_NONE;
}

// Only the shared running flag is cleared. When there is no flag, as with a NodeInfo made from
// Python, the call returns None and does nothing.
PyObject* request_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeInfo.request_stop()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Pairs with the acquire loads of the scheduler loop and its executors.
    if (const RunningFlag& running = self_value(self).running) running->store(false, std::memory_order_seq_cst);
    Py_RETURN_NONE;
}

// Answers a one-item tuple holding the record's name, read under the lock.
PyObject* get_newargs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeInfo.__getnewargs__()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::string name;
    if (!with_record(self, [&](NodeInfo& r) { name = r.name; })) return nullptr;
    PyObject* text = str_result(name);
    if (!text) return nullptr;
    PyObject* out = PyTuple_Pack(1, text);
    Py_DECREF(text);
    return out;
}

// Pickling and copying rebuild a fresh NodeInfo of the same name.
PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeInfo.__reduce__()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    PyObject* newargs = get_newargs(self, nullptr, 0, nullptr);
    if (!newargs) return nullptr;
    PyObject* out = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), newargs);
    Py_DECREF(newargs);
    return out;
}

// The name is copied under the lock and turned into a str after release.
PyObject* get_name(PyObject* self, void*) {
    std::string name;
    if (!with_record(self, [&](NodeInfo& r) { name = r.name; })) return nullptr;
    return str_result(name);
}

// Only the state's kind is read under the lock, and the state object is made from its name
// afterwards.
PyObject* get_state(PyObject* self, void*) {
    NodeState::Kind kind{};
    if (!with_record(self, [&](NodeInfo& r) { kind = r.state.kind(); })) return nullptr;
    return make_node_state(state_name(kind));
}

// When the record cannot be read, repr answers "NodeInfo(locked)" instead of returning nullptr.
PyObject* repr(PyObject* self) {
    std::string text;
    const bool ok = self_value(self).record->with(
        [&](NodeInfo& r) {
            text = fmt::format("NodeInfo(name='{}', state='{}', ticks={}, errors={})", r.name, r.state.to_string(),
                               r.metrics.total_ticks, r.metrics.errors_count);
        },
        true);
    return str_result(ok ? text : std::string("NodeInfo(locked)"));
}

// Neither entry has a setter, so `name` and `state` are read-only from Python.
const PyGetSetDef kGetSet[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"state", get_state, nullptr, nullptr, nullptr},
};

const PyMethodDef kMethods[] = {
    method("log_info", log_plain<"NodeInfo.log_info()", LogType::Info>, "log_info($self, message)\n--\n\n"),
    method("log_warning", log_tracked<"NodeInfo.log_warning()", LogType::Warning>,
           "log_warning($self, message)\n--\n\n"),
    method("log_error", log_tracked<"NodeInfo.log_error()", LogType::Error>, "log_error($self, message)\n--\n\n"),
    method("log_debug", log_plain<"NodeInfo.log_debug()", LogType::Debug>, "log_debug($self, message)\n--\n\n"),
    method("set_custom_data", set_custom_data, "set_custom_data($self, key, value)\n--\n\n"),
    method("get_custom_data", take_custom_data<"NodeInfo.get_custom_data()", false>,
           "get_custom_data($self, key)\n--\n\n"),
    method("remove_custom_data", take_custom_data<"NodeInfo.remove_custom_data()", true>,
           "remove_custom_data($self, key)\n--\n\n"),
    method("custom_data_keys", custom_data_keys, "custom_data_keys($self)\n--\n\n"),
    method("tick_count", read<"NodeInfo.tick_count()", total_ticks>, "tick_count($self)\n--\n\nGet total tick count"),
    method("error_count", read<"NodeInfo.error_count()", error_count>, "error_count($self)\n--\n\nGet error count"),
    method("transition_to_error", transition_to_error,
           "transition_to_error($self, error_msg)\n--\n\nTransition to error state"),
    method("log_pub", log_ipc<"NodeInfo.log_pub()", LogType::Publish>,
           "log_pub($self, topic, data_repr, ipc_ns)\n--\n\nLog a publish operation with IPC timing"),
    method("log_sub", log_ipc<"NodeInfo.log_sub()", LogType::Subscribe>,
           "log_sub($self, topic, data_repr, ipc_ns)\n--\n\nLog a subscribe operation with IPC timing"),
    method("get_metrics", get_metrics, "get_metrics($self)\n--\n\nGet comprehensive metrics dictionary"),
    method("get_uptime", read<"NodeInfo.get_uptime()", uptime>, "get_uptime($self)\n--\n\nGet node uptime in seconds"),
    method("avg_tick_duration_ms", read<"NodeInfo.avg_tick_duration_ms()", average>,
           "avg_tick_duration_ms($self)\n--\n\nGet average tick duration in milliseconds"),
    method("failed_ticks", read<"NodeInfo.failed_ticks()", failed>,
           "failed_ticks($self)\n--\n\nGet number of failed ticks"),
    method("successful_ticks", read<"NodeInfo.successful_ticks()", successful>,
           "successful_ticks($self)\n--\n\nGet successful ticks"),
    method("request_stop", request_stop, "request_stop($self)\n--\n\nRequest the scheduler to stop"),
    method("__getnewargs__", get_newargs,
           "__getnewargs__($self)\n--\n\nPickle support: Provide constructor arguments"),
    method("__reduce__", reduce, "__reduce__($self)\n--\n\nPickle support: a fresh NodeInfo of the same name"),
};

// repr is the only slot the class adds.
const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};

}  // namespace

// `construct` makes NodeInfo(name) callable from Python, which is also what __reduce__ relies on.
const ValueClass kNodeInfo = in_module(
    value_class<NodeInfoValue>("NodeInfo",
                               "NodeInfo(name)\n--\n\n"
                               "A node's own record: its state, tick counts and timing, custom data and log.\n"
                               "The scheduler hands one to the node's init, tick and shutdown when they take an\n"
                               "argument.",
                               construct, kMethods,
                               kGetSet, kSlots),
    "tavik._tavik");

// `running` is the scheduler's flag shared with the adapter, or nullptr for a NodeInfo made from
// Python.
PyObject* make_node_info(NodeRecord record, RunningFlag running) {
    return box(kNodeInfo, NodeInfoValue{std::move(record), std::move(running)});
}

// The result of `with` is discarded and any exception is swallowed, so a failed report never
// reaches the sender or receiver.
void log_ipc_to(PyObject* info, LogType type, const std::string& topic, std::string&& summary,
                std::uint64_t ipc_ns) noexcept {
    try {
        (void)self_value(info).record->with(
            [&](NodeInfo& r) { publish_log(ipc_entry(r, type, topic, std::move(summary), ipc_ns)); }, true);
    } catch (...) {
        // A report never fails the send or receive it describes.
    }
}

}  // namespace tavik::py
