// The tick-time functions (time_now, time_dt, time_elapsed, time_tick,
// time_budget_remaining, time_rng_float), which read the calling thread's
// tick context and fall back to neutral values outside a tick, and the
// Priority class naming the usual execution-order values.
#include <sys/random.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/tick_context.hpp"
#include "python/runtime/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// Returns the calling thread's tick context only while a tick is in progress, and null otherwise,
// so each reader below can fall back to a neutral value such as 0.0 or 0.
TickContext* inside() {
    TickContext* c = tick_context();
    return c && c->inside_tick() ? c : nullptr;
}

// Converts through WideDuration so that the conversion to float seconds is done in one place.
double seconds(std::chrono::nanoseconds d) { return WideDuration::from_nanos(d).as_secs_f64(); }

// Reads the clock whether or not a tick is running; ctx_now() counts nanoseconds, so 1,500,000,000
// becomes 1.5.
PyObject* time_now(PyObject*, PyObject*) { return PyFloat_FromDouble(static_cast<double>(ctx_now()) / 1e9); }

PyObject* time_dt(PyObject*, PyObject*) {
    TickContext* c = inside();
    return PyFloat_FromDouble(c ? seconds(c->period) : 0.0);
}

PyObject* time_elapsed(PyObject*, PyObject*) {
    TickContext* c = inside();
    return PyFloat_FromDouble(c ? seconds(c->tick_elapsed) : 0.0);
}

PyObject* time_tick(PyObject*, PyObject*) {
    TickContext* c = inside();
    return PyLong_FromUnsignedLongLong(c ? c->tick : 0);
}

// WideDuration::max() marks a tick with no budget and is returned as float infinity instead of a
// huge finite number of seconds.
PyObject* time_budget_remaining(PyObject*, PyObject*) {
    const WideDuration left = ctx_budget_remaining();
    if (left == WideDuration::max()) return PyFloat_FromDouble(std::numeric_limits<double>::infinity());
    return PyFloat_FromDouble(left.as_secs_f64());
}

// The calling thread's generator outside a tick, seeded once from the
// operating system's entropy source.
RngState& fallback_rng() {
    // Both are thread_local, so each thread keeps its own generator and seeds it on its first draw
    // outside a tick.
    thread_local RngState state{};
    thread_local bool seeded = false;
    if (!seeded) {
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(state.data());
        // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop
        // retries on EINTR; any other error stops it and leaves the remaining bytes zero.
        while (got < sizeof(state)) {
            const ssize_t n = ::getrandom(bytes + got, sizeof(state) - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
            else if (errno != EINTR) break;
        }
        // An all-zero state would repeat zeros for ever.
        if (state == RngState{}) state = seed_tick_rng("fallback", static_cast<uint64_t>(::getpid()));
        seeded = true;
    }
    return state;
}

PyObject* time_rng_float(PyObject*, PyObject*) {
    TickContext* c = inside();
    // Inside a tick the draw advances the context's own state, so the values follow that tick's
    // sequence; outside a tick it advances the thread's fallback state.
    const uint64_t x = xoshiro256pp_next(c ? c->rng_state : fallback_rng());
    // The top 53 bits scaled by 2^-53 give a double in [0.0, 1.0) that is exactly representable;
    // the largest, 2^53-1, gives 1 - 2^-53, never 1.0.
    return PyFloat_FromDouble(static_cast<double>(x >> 11) * 0x1.0p-53);
}

PyMethodDef g_functions[] = {
    {"time_now", time_now, METH_NOARGS,
     "time_now()\n--\n\nCurrent framework time in seconds.\n\nInside a tick: the scheduler's clock, counted from "
     "when the scheduler was made\n(deterministic mode: the simulated clock, one period per cycle). Outside a "
     "tick:\nmonotonic seconds since this thread first called time_now() (0.0 then).\nNot the time of day: "
     "time.time() gives that."},
    {"time_dt", time_dt, METH_NOARGS,
     "time_dt()\n--\n\nTimestep for this tick in seconds.\n\nThe node's period: 1/rate, or the scheduler's period "
     "for a node without a\nrate. A compute or async-I/O node, and every node in deterministic mode: the\ntime since "
     "the node's previous tick on the scheduler's clock (its period at its\nfirst tick), so the steps add up to the "
     "time that passed.\nOutside a tick: 0.0."},
    {"time_elapsed", time_elapsed, METH_NOARGS, "time_elapsed()\n--\n\nTime elapsed since scheduler start in seconds."},
    {"time_tick", time_tick, METH_NOARGS, "time_tick()\n--\n\nCurrent tick number."},
    {"time_budget_remaining", time_budget_remaining, METH_NOARGS,
     "time_budget_remaining()\n--\n\nTime remaining in this tick's budget in seconds.\n\nReturns float('inf') if no "
     "budget configured."},
    {"time_rng_float", time_rng_float, METH_NOARGS,
     "time_rng_float()\n--\n\nRandom float in [0.0, 1.0) from the deterministic RNG.\n\nNormal mode: system entropy. "
     "Deterministic mode: tick-seeded."},
};

// ---- Priority ----------------------------------------------------------------
struct Preset {
    const char* name;
    uint32_t value;
};
// from_string matches these names and to_string matches these values, so both directions read this
// one table; the values repeat those in kPriorityConstants.
constexpr Preset kPresets[] = {{"critical", 0}, {"high", 10}, {"normal", 50}, {"low", 80}, {"background", 100}};

PyObject* from_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"priority"};
    static const ArgSpec sig("Priority.from_string()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view given;
    // The text as given is kept for the error message, before it is lower-cased.
    if (!arg_utf8(a[0], &given, "priority")) return nullptr;
    // str.lower itself (full Unicode lower-casing), whatever a subclass of
    // str makes of its own lower().
    PyObject* lowered = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", a[0]);
    if (!lowered) return nullptr;
    std::string text;
    const bool ok = arg_string(lowered, &text, "priority");
    Py_DECREF(lowered);
    if (!ok) return nullptr;
    // Names are tried before digits, so "HIGH" becomes "high" after lowering and then 10.
    for (const Preset& p : kPresets)
        if (text == p.name) return PyLong_FromUnsignedLong(p.value);
    std::string_view digits = text;
    // One leading '+' is accepted; "+" alone leaves nothing and is rejected, and "-5" fails
    // because '-' is not a digit.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool valid = !digits.empty();
    uint64_t value = 0;
    for (char ch : digits) {
        // Checking before each multiply keeps the uint64 from wrapping on long inputs: once the
        // value is past UINT32_MAX, any further digit ends the loop as invalid.
        if (ch < '0' || ch > '9' || value > UINT32_MAX) {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    // The last digit can still push the value past the limit: "4294967296" finishes the loop as
    // 4294967296 and is rejected here.
    if (valid && value <= UINT32_MAX) return PyLong_FromUnsignedLongLong(value);
    return raise_text(PyExc_ValueError,
                      fmt::format("Invalid priority '{}'. Use 'critical', 'high', 'normal', 'low', 'background', or a "
                                  "numeric value (0-4294967295)",
                                  sys::escape_control_chars(given)));
}

PyObject* to_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"priority"};
    static const ArgSpec sig("Priority.to_string()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t value = 0;
    if (!arg(a[0], u32(), &value, "priority")) return nullptr;
    for (const Preset& p : kPresets)
        if (value == p.value) return PyUnicode_FromString(p.name);
    // A value that matches no preset, such as 20, gives "custom(20)"; the cast matches the %lu
    // format.
    return PyUnicode_FromFormat("custom(%lu)", static_cast<unsigned long>(value));
}

const PyMethodDef kPriorityMethods[] = {
    static_method("from_string", from_string, "from_string(priority)\n--\n\nParse a priority string into a u32 value"),
    static_method("to_string", to_string, "to_string(priority)\n--\n\nConvert a u32 priority to a descriptive string"),
};

// The class attributes CRITICAL through BACKGROUND carry the same numbers as kPresets.
const ClassConstant kPriorityConstants[] = {
    {"CRITICAL", nullptr, 0}, {"HIGH", nullptr, 10}, {"NORMAL", nullptr, 50},
    {"LOW", nullptr, 80},     {"BACKGROUND", nullptr, 100},
};

}  // namespace

// Priority holds no instance value (NoValue); it serves only as a namespace for the two static
// methods and the five constants.
const ValueClass kPriority = with_constants(
    value_class<NoValue>("Priority",
                         "Preset values for a node's execution order (the `order` argument of\n"
                         "`Scheduler.add`): lower values tick earlier in each cycle. Any integer\n"
                         "from 0 to 4294967295 is an order; the presets are:\n\n"
                         "- CRITICAL = 0 (first, for emergency and safety nodes)\n"
                         "- HIGH = 10 (important control loops)\n"
                         "- NORMAL = 50 (most nodes)\n"
                         "- LOW = 80 (background processing)\n"
                         "- BACKGROUND = 100 (last, for logging and telemetry)",
                         nullptr, kPriorityMethods),
    kPriorityConstants);

// Each time function is added to the module from the static table.
void register_time_functions(nb::module_& m) {
    for (PyMethodDef& def : g_functions) add_function(m, &def);
}

}  // namespace tavik::py
