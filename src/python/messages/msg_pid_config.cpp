// PidConfig: gains and limits of one PID controller.
#include <cmath>
#include <limits>

#include "messages/control.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::PidConfig;

// Marks a limit as absent. is_valid treats it like any other non-finite value.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Controller 0 with the given gains, no limits, anti-windup on, stamped now.
PidConfig stamped(double kp, double ki, double kd) {
    // Value-initialisation zeroes controller_id and every field that is not set below.
    PidConfig c{};
    c.kp = kp;
    c.ki = ki;
    c.kd = kd;
    c.integral_limit = kNoLimit;
    c.output_limit = kNoLimit;
    // Stored as 1, which the boolean field reads back as True.
    c.anti_windup = 1;
    c.timestamp_ns = msg::stamp_now();
    return c;
}

// The gain arguments of a factory, all required f64.
template <std::size_t N>
bool gains(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double (&out)[N]) {
    // N must equal the number of names in sig, because match_args fills a[N] and the loop reads
    // sig.names[i]. Conversion stops at the first argument that is not accepted as f64, with that
    // error left set.
    PyObject* a[N];
    if (!match_args(sig, args, nargs, kwnames, a)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!arg(a[i], f64(), &out[i], sig.names[i])) return false;
    }
    return true;
}

// All three factories are static and pass their gains to stamped in kp, ki, kd order, with 0.0 for
// any term they lack. Example: pd(2.0, 0.5) gives kp 2.0, ki 0.0 and kd 0.5.
PyObject* proportional(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"kp"};
    static const ArgSpec sig("PidConfig.proportional()", names, 1);
    double g[1];
    if (!gains(sig, args, nargs, kwnames, g)) return nullptr;
    return wrap(PyPidConfig, stamped(g[0], 0.0, 0.0));
}

// Example: pi(1.5, 0.2) gives kp 1.5, ki 0.2 and kd 0.0, with both limits infinite.
PyObject* pi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"kp", "ki"};
    static const ArgSpec sig("PidConfig.pi()", names, 2);
    double g[2];
    if (!gains(sig, args, nargs, kwnames, g)) return nullptr;
    return wrap(PyPidConfig, stamped(g[0], g[1], 0.0));
}

PyObject* pd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"kp", "kd"};
    static const ArgSpec sig("PidConfig.pd()", names, 2);
    double g[2];
    if (!gains(sig, args, nargs, kwnames, g)) return nullptr;
    return wrap(PyPidConfig, stamped(g[0], 0.0, g[1]));
}

// A copy with both limits replaced; the time stamp is kept.
PyObject* with_limits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"integral_limit", "output_limit"};
    static const ArgSpec sig("PidConfig.with_limits()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The record is copied under the shared borrow, and the original is never written. Example:
    // with_limits(10.0, 100.0) returns a new object with those limits and the same gains, id,
    // anti_windup and stamp.
    PidConfig c = value_of<PidConfig>(self);
    // If the output limit fails to convert, the partly changed copy is simply discarded.
    if (!arg(a[0], f64(), &c.integral_limit, "integral_limit") ||
        !arg(a[1], f64(), &c.output_limit, "output_limit")) {
        return nullptr;
    }
    return wrap(PyPidConfig, c);
}

// Finite gains and limits, and no negative gain.
PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("PidConfig.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const PidConfig& c = value_of<PidConfig>(self);
    // Example: the defaults and every factory result have infinite limits, so they give False
    // until finite limits are set. Finite limits with ki -0.1 also give False.
    bool finite = std::isfinite(c.kp) && std::isfinite(c.ki) && std::isfinite(c.kd) &&
                  std::isfinite(c.integral_limit) && std::isfinite(c.output_limit);
    // A NaN gain never reaches the sign tests, because it has already failed isfinite.
    return PyBool_FromLong(finite && c.kp >= 0.0 && c.ki >= 0.0 && c.kd >= 0.0);
}

// Built by a lambda so the infinite limits and anti_windup can be set in a const value. The result
// has kp 1.0, ki and kd 0, controller_id 0 and timestamp_ns 0.
const PidConfig kDefaults = [] {
    PidConfig c{};
    c.kp = 1.0;
    c.integral_limit = kNoLimit;
    c.output_limit = kNoLimit;
    c.anti_windup = 1;
    return c;
}();

// The gains come first, unlike the field order.
const Param kParams[] = {
    {"kp", f64(), offsetof(PidConfig, kp)},
    {"ki", f64(), offsetof(PidConfig, ki)},
    {"kd", f64(), offsetof(PidConfig, kd)},
    {"controller_id", u8(), offsetof(PidConfig, controller_id)},
    {"integral_limit", f64(), offsetof(PidConfig, integral_limit)},
    {"output_limit", f64(), offsetof(PidConfig, output_limit)},
    {"anti_windup", boolean(), offsetof(PidConfig, anti_windup)},
    {"timestamp_ns", u64(), offsetof(PidConfig, timestamp_ns)},
};

// Unlike kParams, controller_id comes first here. Every field is writable, timestamp_ns included.
const Field kFields[] = {
    {"controller_id", u8(), offsetof(PidConfig, controller_id), Access::ReadWrite, "v", "Controller identifier"},
    {"kp", f64(), offsetof(PidConfig, kp), Access::ReadWrite, "v", "Proportional gain"},
    {"ki", f64(), offsetof(PidConfig, ki), Access::ReadWrite, "v", "Integral gain"},
    {"kd", f64(), offsetof(PidConfig, kd), Access::ReadWrite, "v", "Derivative gain"},
    {"integral_limit", f64(), offsetof(PidConfig, integral_limit), Access::ReadWrite, "v",
     "Bound of the integral term (inf = none)"},
    {"output_limit", f64(), offsetof(PidConfig, output_limit), Access::ReadWrite, "v",
     "Bound of the output (inf = none)"},
    {"anti_windup", boolean(), offsetof(PidConfig, anti_windup), Access::ReadWrite, "v", "Anti-windup enabled"},
    {"timestamp_ns", u64(), offsetof(PidConfig, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Four values for the template's four placeholders. The limits, controller_id and anti_windup are
// not shown.
const ReprArg kRepr[] = {
    {offsetof(PidConfig, kp), f64()},
    {offsetof(PidConfig, ki), f64()},
    {offsetof(PidConfig, kd), f64()},
    {offsetof(PidConfig, timestamp_ns), u64()},
};

// The three factories are static methods called on the class, while with_limits and is_valid need
// an instance.
const PyMethodDef kMethods[] = {
    static_method("proportional", proportional, "proportional(kp)\n--\n\nProportional-only controller."),
    static_method("pi", pi, "pi(kp, ki)\n--\n\nPI controller (proportional + integral)."),
    static_method("pd", pd, "pd(kp, kd)\n--\n\nPD controller (proportional + derivative)."),
    method("with_limits", with_limits,
           "with_limits($self, integral_limit, output_limit)\n--\n\n"
           "Set integral and output limits. Returns a new PidConfig with limits applied."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nCheck if gains are valid (finite, non-negative kp)."),
};

}  // namespace

// No finish hook is set. In this file, only the three factories read the clock.
const MsgClass PyPidConfig{
    .record = record_info<PidConfig>(),
    .doc = "PidConfig(kp=1.0, ki=0.0, kd=0.0, controller_id=0, integral_limit=..., output_limit=..., "
           "anti_windup=True, timestamp_ns=0)\n--\n\n"
           "PID gains configuration\n\n"
           "Attributes:\n"
           "    controller_id: Controller identifier\n"
           "    kp, ki, kd: Proportional, integral and derivative gains\n"
           "    integral_limit: Bound of the integral term, inf for none\n"
           "    output_limit: Bound of the controller output, inf for none\n"
           "    anti_windup: Anti-windup enabled\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "pid_config",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "PidConfig(kp={:.3}, ki={:.3}, kd={:.3}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
