// DifferentialDriveCommand: the two wheel velocities of a differential-drive
// base, given directly or derived from a body velocity.
#include <cmath>
#include <limits>

#include "messages/control.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::DifferentialDriveCommand;

// Infinity stands for "no acceleration limit". is_valid accepts an infinite limit and refuses only
// a NaN one.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Every command made by the static methods has no acceleration limit and the current time as its
// stamp. enable is stored as 1 or 0.
DifferentialDriveCommand stamped(double left, double right, bool enable) {
    DifferentialDriveCommand c{};
    c.left_velocity = left;
    c.right_velocity = right;
    c.max_acceleration = kNoLimit;
    c.enable = enable ? 1 : 0;
    // stamp_now returns the stamp directly and is not checked for failure here, unlike the strict
    // clock reads in the diagnostics messages.
    c.timestamp_ns = msg::stamp_now();
    return c;
}

PyObject* stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DifferentialDriveCommand.stop()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // stop() gives both wheels zero velocity with the motors disabled.
    return wrap(PyDifferentialDriveCommand, stamped(0.0, 0.0, false));
}

// Unicycle kinematics: each wheel runs at (linear -/+ angular * base / 2) / r.
// A radius closer to zero than 1e-9 (of either sign) counts as +1e-9.
PyObject* from_twist(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"linear", "angular", "wheel_base", "wheel_radius"};
    static const ArgSpec sig("DifferentialDriveCommand.from_twist()", names, 4);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double v[4];
    // The values are converted in order, and the first that fails stops the call, naming its
    // parameter.
    for (int i = 0; i < 4; ++i) {
        if (!arg(a[i], f64(), &v[i], names[i])) return nullptr;
    }
    const double linear = v[0], angular = v[1], base = v[2];
    double r = v[3];
    if (std::fabs(r) < 1e-9) r = 1e-9;  // false for NaN: it stays NaN
    // Example: linear=1, angular=2, base=0.5, r=0.1 gives half=0.5, left=(1-0.5)/0.1=5 and
    // right=(1+0.5)/0.1=15 rad/s. A positive angular velocity makes the right wheel faster.
    const double half = (angular * base) * 0.5;
    // from_twist always enables the motors.
    return wrap(PyDifferentialDriveCommand, stamped((linear - half) / r, (linear + half) / r, true));
}

// Finite wheel velocities and a limit that is not NaN (an infinite limit is
// no limit).
PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DifferentialDriveCommand.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const DifferentialDriveCommand& c = value_of<DifferentialDriveCommand>(self);
    // Example: left=inf gives False, max_acceleration=inf with finite wheels gives True, and NaN
    // anywhere gives False. enable and timestamp_ns are not checked.
    return PyBool_FromLong(std::isfinite(c.left_velocity) && std::isfinite(c.right_velocity) &&
                           !std::isnan(c.max_acceleration));
}

// The constructor defaults are no acceleration limit and motors enabled, matching enable=True in
// the doc. Velocities and stamp are zero, and with no finish step a constructed command keeps
// timestamp_ns=0 unless one is given.
const DifferentialDriveCommand kDefaults = [] {
    DifferentialDriveCommand c{};
    c.max_acceleration = kNoLimit;
    c.enable = 1;
    return c;
}();

// The positional order is left_velocity, right_velocity, max_acceleration, enable, timestamp_ns,
// the same as in the doc.
const Param kParams[] = {
    {"left_velocity", f64(), offsetof(DifferentialDriveCommand, left_velocity)},
    {"right_velocity", f64(), offsetof(DifferentialDriveCommand, right_velocity)},
    {"max_acceleration", f64(), offsetof(DifferentialDriveCommand, max_acceleration)},
    {"enable", boolean(), offsetof(DifferentialDriveCommand, enable)},
    {"timestamp_ns", u64(), offsetof(DifferentialDriveCommand, timestamp_ns)},
};

const Field kFields[] = {
    {"left_velocity", f64(), offsetof(DifferentialDriveCommand, left_velocity), Access::ReadWrite, "v",
     "Left wheel velocity in rad/s"},
    {"right_velocity", f64(), offsetof(DifferentialDriveCommand, right_velocity), Access::ReadWrite, "v",
     "Right wheel velocity in rad/s"},
    {"max_acceleration", f64(), offsetof(DifferentialDriveCommand, max_acceleration), Access::ReadWrite, "v",
     "Wheel acceleration limit in rad/s^2 (inf = none)"},
    {"enable", boolean(), offsetof(DifferentialDriveCommand, enable), Access::ReadWrite, "v", "Motors enabled"},
    {"timestamp_ns", u64(), offsetof(DifferentialDriveCommand, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// There are four entries for the template's four placeholders, in order. The velocities take ".3",
// and enable and the stamp print with no spec.
const ReprArg kRepr[] = {
    {offsetof(DifferentialDriveCommand, left_velocity), f64()},
    {offsetof(DifferentialDriveCommand, right_velocity), f64()},
    {offsetof(DifferentialDriveCommand, enable), boolean()},
    {offsetof(DifferentialDriveCommand, timestamp_ns), u64()},
};

// stop and from_twist are static methods that build and stamp a new command, while is_valid only
// reads self.
const PyMethodDef kMethods[] = {
    static_method("stop", stop, "stop()\n--\n\nStop both wheels."),
    static_method("from_twist", from_twist,
                  "from_twist(linear, angular, wheel_base, wheel_radius)\n--\n\n"
                  "Convert a Twist (linear + angular velocity) to wheel speeds using kinematics."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nCheck if command fields are valid."),
};

}  // namespace

const MsgClass PyDifferentialDriveCommand{
    .record = record_info<DifferentialDriveCommand>(),
    .doc = "DifferentialDriveCommand(left_velocity=0.0, right_velocity=0.0, max_acceleration=..., "
           "enable=True, timestamp_ns=0)\n--\n\n"
           "Differential drive motor commands\n\n"
           "Attributes:\n"
           "    left_velocity: Left wheel velocity in rad/s\n"
           "    right_velocity: Right wheel velocity in rad/s\n"
           "    max_acceleration: Wheel acceleration limit in rad/s^2, inf for none\n"
           "    enable: Motors enabled\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "diff_drive_cmd",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "DifferentialDriveCommand(left={:.3}, right={:.3}, enable={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
