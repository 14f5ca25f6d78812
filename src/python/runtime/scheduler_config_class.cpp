// SchedulerConfig: a plain bag of scheduler settings with two presets,
// chainable setters (each changes the receiver and returns a copy of it) and
// one property per setting; to_core_config turns it into the core
// scheduler's configuration.
#include <fmt/format.h>

#include <cmath>

#include "core/format.hpp"
#include "python/runtime/scheduler.hpp"

namespace tavik::py {
namespace {

// Field defaults are the "Minimal" preset: minimal() returns a default-built value, and the
// constructor boxes the same thing. The two optional fields read as None through their properties
// while they hold no value.
struct ConfigValues {
    // The repr is the only place that reads preset_name, and neither a property nor a setter
    // changes it. A chain started from with_watchdog() therefore still shows "Watchdog" after
    // no_watchdog() clears the timeout.
    std::string preset_name = "Minimal";
    double tick_rate = 100.0;
    std::uint64_t watchdog_timeout_ms = 0;
    std::uint64_t max_deadline_misses = 100;
    bool memory_locking = false;
    bool rt_scheduling_class = false;
    std::optional<std::vector<std::uint64_t>> cpu_cores;
    std::uint64_t black_box_size_mb = 0;
    std::optional<std::string> telemetry_endpoint;
    bool recording_enabled = false;
};

// A reference into the boxed object's own storage. get_field, set_field and chain take a shared or
// exclusive borrow around it; to_core_config and config_tick_rate read through it directly.
ConfigValues& values(PyObject* o) { return unbox<ConfigValues>(o); }

// Shared by rate() and the tick_rate property. For example, 0.0 and -1.0 fail hz > 0.0, and NaN or
// ±inf fail isfinite. On failure it sets ValueError and returns false, so the caller returns
// nullptr or -1 with that error pending.
bool valid_rate(double hz) {
    if (std::isfinite(hz) && hz > 0.0) return true;
    PyErr_SetString(PyExc_ValueError, "tick_rate must be a positive finite number");
    return false;
}

// Takes no arguments at all, since the signature declares no parameter names. The new object gets
// default values, which match minimal().
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const ArgSpec sig("SchedulerConfig.__new__()");
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, nullptr)) return nullptr;
    return box(kSchedulerConfig, ConfigValues{});
}

// Each instantiation is one static method: Fn supplies the name used in argument errors, and Make
// builds the values. It accepts no arguments and returns a new object that is not tied to any
// existing one.
template <FunctionName Fn, ConfigValues (*Make)()>
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return box(kSchedulerConfig, Make());
}

ConfigValues minimal() { return {}; }
// Differs from minimal() only in its name and the 500 ms timeout. Every other field keeps its
// default.
ConfigValues watchdog_preset() {
    ConfigValues v;
    v.preset_name = "Watchdog";
    v.watchdog_timeout_ms = 500;
    return v;
}

// How one chainable setter reads its argument and changes the values.
struct Staged {
    // Each Read fills exactly one of these fields, and the matching Apply consumes that same
    // field. For example, read_u64 fills number, and set_watchdog or set_blackbox reads it.
    double hz = 0.0;
    std::uint64_t number = 0;
    std::vector<std::uint64_t> cores;
    std::string text;
};

// A chainable setter: converts its one argument (if any) with `Read`, then
// under the exclusive borrow applies `Apply` and returns a copy.
template <FunctionName Fn, FunctionName Param, bool (*Read)(PyObject*, Staged*, const char*),
          void (*Apply)(ConfigValues&, Staged&)>
PyObject* chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // An empty Param (as for no_watchdog) gives a signature with zero parameters. Read is then
    // never called, and a[0] stays null.
    constexpr bool has_param = Param.text[0] != '\0';
    static const char* const names[] = {Param.text};
    static const ArgSpec sig(Fn.text, names, has_param ? 1 : 0, has_param ? 1 : 0);
    PyObject* a[1] = {nullptr};
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The argument is converted and validated before any borrow is taken. A bad argument therefore
    // returns early with the receiver unchanged.
    Staged staged;
    if (has_param && !Read(a[0], &staged, Param.text)) return nullptr;
    ConfigValues copy;
    {
        // If the exclusive borrow cannot be taken, nothing is applied and null is returned.
        ExclusiveBorrow borrow(self);
        if (!borrow) return nullptr;
        Apply(values(self), staged);
        // The copy is taken under the same borrow as the change, so it holds exactly this result.
        // box receives it by move, so cfg.rate(50) changes cfg and returns a separate object with
        // equal values; later changes to one do not reach the other.
        copy = values(self);
    }
    return box(kSchedulerConfig, std::move(copy));
}

bool read_none(PyObject*, Staged*, const char*) { return true; }
// rate(-1.0) converts as a float without error, then fails valid_rate with ValueError. It fails
// with the same message as assigning the property.
bool read_rate(PyObject* o, Staged* s, const char* p) { return arg(o, f64(), &s->hz, p) && valid_rate(s->hz); }
bool read_u64(PyObject* o, Staged* s, const char* p) { return arg(o, u64(), &s->number, p); }
// When to_vector fails, a note naming the parameter ("cores") is added to the pending error.
bool read_cores(PyObject* o, Staged* s, const char* p) {
    if (to_vector(o, Kind::U64, s->cores)) return true;
    add_param_note(p);
    return false;
}
bool read_text(PyObject* o, Staged* s, const char* p) { return arg_string(o, &s->text, p); }

void set_rate(ConfigValues& v, Staged& s) { v.tick_rate = s.hz; }
void set_watchdog(ConfigValues& v, Staged& s) { v.watchdog_timeout_ms = s.number; }
// Ignores the staged values. 0 is the value the property doc treats as "disabled".
void clear_watchdog(ConfigValues& v, Staged&) { v.watchdog_timeout_ms = 0; }
void set_blackbox(ConfigValues& v, Staged& s) { v.black_box_size_mb = s.number; }
// Through chaining, cpu_cores always ends up holding a list. Only the property setter maps None
// back to "no value".
void set_cores(ConfigValues& v, Staged& s) { v.cpu_cores = std::move(s.cores); }
// telemetry() always stores a string. Resetting the field to None is possible only by assigning
// the property.
void set_telemetry(ConfigValues& v, Staged& s) { v.telemetry_endpoint = std::move(s.text); }

// ---- properties --------------------------------------------------------------
template <auto Field>
PyObject* get_field(PyObject* self, void*) {
    // Reads under a shared borrow. The branch is picked at compile time from the member's type.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& v = values(self).*Field;
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<T, double>) {
        return PyFloat_FromDouble(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return bool_result(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return PyLong_FromUnsignedLongLong(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (!v) Py_RETURN_NONE;
        return str_result(*v);
    } else {
        // The fallthrough branch serves the one remaining exposed type,
        // std::optional<std::vector<std::uint64_t>> (cpu_cores).
        if (!v) Py_RETURN_NONE;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(v->size()));
        // If PyList_New fails, list is null, the loop never runs and null is returned.
        for (std::size_t i = 0; list && i < v->size(); ++i) {
            PyObject* n = PyLong_FromUnsignedLongLong((*v)[i]);
            // If an element fails to convert, the partly filled list is released and null is
            // returned with Python's error set.
            if (!n) {
                Py_CLEAR(list);
                break;
            }
            // PyList_SET_ITEM takes ownership of n, so it needs no separate decref.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), n);
        }
        return list;
    }
}

template <auto Field, FunctionName Param>
int set_field(PyObject* self, PyObject* value, void*) {
    // A null value means `del cfg.field`, which is refused.
    if (!value) return refuse_delete();
    auto& target = values(self).*Field;
    using T = std::remove_cvref_t<decltype(target)>;
    // Starts as the empty optional for the two optional fields, so assigning None clears them. For
    // the scalar types, arg overwrites this value.
    T staged{};
    if constexpr (std::is_same_v<T, double>) {
        // tick_rate is the only double field, so the property applies the same check as rate().
        if (!arg(value, f64(), &staged, Param.text) || !valid_rate(staged)) return -1;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!arg(value, boolean(), &staged, Param.text)) return -1;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (!arg(value, u64(), &staged, Param.text)) return -1;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value != Py_None) {
            std::string s;
            if (!arg_string(value, &s, Param.text)) return -1;
            staged = std::move(s);
        }
    } else {
        if (value != Py_None) {
            std::vector<std::uint64_t> cores;
            if (!to_vector(value, Kind::U64, cores)) {
                add_param_note(Param.text);
                return -1;
            }
            staged = std::move(cores);
        }
    }
    // Conversion finished before this point, so a failed assignment never touches the field. The
    // exclusive borrow covers only the store itself.
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    values(self).*Field = std::move(staged);
    return 0;
}

// The field's name is used both as the attribute name and as the parameter name in conversion
// errors. It also selects the member pointer that instantiates get_field and set_field.
#define TAVIK_CONFIG_PROPERTY(field, doc) \
    {#field, get_field<&ConfigValues::field>, set_field<&ConfigValues::field, #field>, doc, nullptr}

// Nine properties, one for every field except preset_name.
const PyGetSetDef kGetSet[] = {
    TAVIK_CONFIG_PROPERTY(tick_rate,
                          "Global tick rate in Hz\n\nSet the global tick rate in Hz.\n\nRaises `ValueError` for zero, "
                          "negative, NaN, or infinite values."),
    TAVIK_CONFIG_PROPERTY(watchdog_timeout_ms, "Watchdog timeout in milliseconds. 0 = disabled, >0 = enabled."),
    TAVIK_CONFIG_PROPERTY(max_deadline_misses, "Maximum deadline misses before emergency stop"),
    TAVIK_CONFIG_PROPERTY(memory_locking, "Enable memory locking (mlockall)"),
    TAVIK_CONFIG_PROPERTY(rt_scheduling_class, "Use real-time scheduling class (SCHED_FIFO/RR)"),
    TAVIK_CONFIG_PROPERTY(cpu_cores, "CPU cores to pin to (None = all cores)"),
    TAVIK_CONFIG_PROPERTY(black_box_size_mb, "Black box buffer size in MB. 0 = disabled, >0 = enabled."),
    TAVIK_CONFIG_PROPERTY(telemetry_endpoint,
                          "Telemetry export endpoint: \"stdout\", a file path, \"udp://host:port\" or "
                          "\"http://host:port/path\"; None leaves it to TAVIK_TELEMETRY_ENDPOINT"),
    TAVIK_CONFIG_PROPERTY(recording_enabled, "Record what every node reads and publishes; the session is saved when the run ends"),
};
#undef TAVIK_CONFIG_PROPERTY

// Shows six of the ten fields; cpu_cores, rt_scheduling_class, black_box_size_mb and
// telemetry_endpoint are left out.
PyObject* repr(const ConfigValues& v) {
    return str_result(fmt::format(
        "SchedulerConfig(config={}, tick_rate={}Hz, watchdog_timeout_ms={}, max_deadline_misses={}, "
        "memory_locking={}, recording={})",
        v.preset_name, fixed_or_short(v.tick_rate, 1), v.watchdog_timeout_ms, v.max_deadline_misses, v.memory_locking,
        v.recording_enabled));
}

// The two presets are static methods that build fresh values. The six chain methods change the
// receiver and return a copy of it.
const PyMethodDef kMethods[] = {
    static_method("minimal", preset<"SchedulerConfig.minimal()", minimal>,
                  "minimal()\n--\n\nCreate a minimal configuration with sensible defaults."),
    static_method("with_watchdog", preset<"SchedulerConfig.with_watchdog()", watchdog_preset>,
                  "with_watchdog()\n--\n\nEnable watchdog with 500ms timeout, budget enforcement, and deadline\n"
                  "monitoring (implicit when nodes have `.rate()` set).\n\nExample:\n"
                  "    cfg = SchedulerConfig.with_watchdog()\n    scheduler = Scheduler(config=cfg)"),
    method("rate", chain<"SchedulerConfig.rate()", "hz", read_rate, set_rate>,
           "rate($self, hz)\n--\n\nSet tick rate in Hz and return self for chaining.\n\n"
           "Raises `ValueError` for zero, negative, NaN, or infinite values."),
    method("watchdog_ms", chain<"SchedulerConfig.watchdog_ms()", "ms", read_u64, set_watchdog>,
           "watchdog_ms($self, ms)\n--\n\nSet watchdog timeout in milliseconds."),
    method("no_watchdog", chain<"SchedulerConfig.no_watchdog()", "", read_none, clear_watchdog>,
           "no_watchdog($self)\n--\n\nDisable watchdog."),
    method("blackbox_mb", chain<"SchedulerConfig.blackbox_mb()", "mb", read_u64, set_blackbox>,
           "blackbox_mb($self, mb)\n--\n\nSet black box buffer size in MB."),
    method("cpu_affinity", chain<"SchedulerConfig.cpu_affinity()", "cores", read_cores, set_cores>,
           "cpu_affinity($self, cores)\n--\n\nSet CPU core affinity."),
    method("telemetry", chain<"SchedulerConfig.telemetry()", "endpoint", read_text, set_telemetry>,
           "telemetry($self, endpoint)\n--\n\nSet the telemetry_endpoint field and return a copy for chaining.\n\n"
           "The method and the field hold one value: `cfg.telemetry(\"udp://127.0.0.1:9000\")` sets\n"
           "`cfg.telemetry_endpoint` as an assignment to it would, and can be used in an\n"
           "expression: `Scheduler(config=SchedulerConfig().telemetry(\"stdout\"))`."),
};

// repr and str share one function, so str(cfg) == repr(cfg).
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(value_slot<ConfigValues, repr>)},
    {Py_tp_str, reinterpret_cast<void*>(value_slot<ConfigValues, repr>)},
};

}  // namespace

// construct serves as __new__, and kSchedulerConfig is also the type that box() uses for every
// copy made above.
const ValueClass kSchedulerConfig = in_module(
    value_class<ConfigValues>(
        "SchedulerConfig",
        "SchedulerConfig()\n--\n\nFull scheduler configuration for Python \u2014 plain data bag.\n\n"
        "Exposes every field of the core scheduler configuration. Set the fields, chain\n"
        "the builder methods (`.rate()`, `.watchdog_ms()`, `.blackbox_mb()`, ...) or start\n"
        "from a preset (`SchedulerConfig.minimal()`, `SchedulerConfig.with_watchdog()`),\n"
        "then pass it to `Scheduler(config=cfg)`.",
        construct, kMethods, kGetSet, kSlots),
    "tavik._tavik");

// Copies the user-visible fields into a fresh core configuration. Regardless of the Python values,
// it always sets monitoring.verbose to true and require_rt to false. preset_name is not carried
// over.
SchedulerConfig to_core_config(PyObject* config) {
    const ConfigValues& v = values(config);
    SchedulerConfig c;
    // The core cpu_cores is assigned only when a list was given; otherwise the core keeps its own
    // default.
    if (v.cpu_cores) c.cpu_cores = sys::CpuList(v.cpu_cores->begin(), v.cpu_cores->end());
    c.monitoring.telemetry_endpoint = v.telemetry_endpoint;
    c.monitoring.black_box_size_mb = v.black_box_size_mb;
    c.monitoring.verbose = true;
    // When recording is enabled, the core gets the full recording configuration; otherwise
    // c.recording keeps its default.
    if (v.recording_enabled) c.recording = RecordingConfigYaml::full();
    c.tick_rate = v.tick_rate;
    c.watchdog_timeout_ms = v.watchdog_timeout_ms;
    c.max_deadline_misses = v.max_deadline_misses;
    c.memory_locking = v.memory_locking;
    c.rt_scheduling_class = v.rt_scheduling_class;
    c.require_rt = false;
    return c;
}

// Reads only the rate, without building a whole core configuration.
double config_tick_rate(PyObject* config) { return values(config).tick_rate; }

}  // namespace tavik::py
