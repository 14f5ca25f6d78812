// CmdVel: the velocity command of a differential-drive robot.
#include "messages/control.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::CmdVel;

// Static constructor that takes no arguments. It value-initialises both velocities to 0 and stamps
// the result with the current clock, whereas a command built through the constructor keeps the
// timestamp_ns it was given.
PyObject* zero(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("CmdVel.zero()");
    // The spec lists no parameter names, so only an empty call gets past this check.
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    CmdVel stop{};
    stop.timestamp_ns = msg::stamp_now();
    return wrap(PyCmdVel, stop);
}

// Velocities within 1e-6 in single precision; the time stamp is not compared.
bool equals(const void* a, const void* b) {
    const auto& l = *static_cast<const CmdVel*>(a);
    const auto& r = *static_cast<const CmdVel*>(b);
    // Each velocity is compared with tolerance 1e-6. For example, linear 1.0 and 1.0000005 count
    // as equal, and two commands that differ only in timestamp_ns are equal.
    return within(l.linear, r.linear, 1e-6f) && within(l.angular, r.angular, 1e-6f);
}

// Value-initialised, so it holds 0 for the one optional parameter, timestamp_ns. The first two
// parameters are required.
const CmdVel kDefaults{};

// Constructor parameters in positional order. Each row gives a type and the byte offset in CmdVel
// that the converted value is written to.
const Param kParams[] = {
    {"linear", f32(), offsetof(CmdVel, linear)},
    {"angular", f32(), offsetof(CmdVel, angular)},
    {"timestamp_ns", u64(), offsetof(CmdVel, timestamp_ns)},
};

const Field kFields[] = {
    {"linear", f32(), offsetof(CmdVel, linear), Access::ReadWrite, "v", "Linear velocity in m/s"},
    {"angular", f32(), offsetof(CmdVel, angular), Access::ReadWrite, "v", "Angular velocity in rad/s"},
    {"timestamp_ns", u64(), offsetof(CmdVel, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Offsets read, in order, into the three placeholders of repr_template.
const ReprArg kRepr[] = {
    {offsetof(CmdVel, linear), f32()},
    {offsetof(CmdVel, angular), f32()},
    {offsetof(CmdVel, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    static_method("zero", zero, "zero()\n--\n\nStop command: zero linear and angular velocity."),
};

}  // namespace

// required = 2 makes linear and angular mandatory. No finish hook is set, so a constructed command
// keeps the stamp it was given (0 by default) rather than reading the clock.
const MsgClass PyCmdVel{
    .record = record_info<CmdVel>(),
    .doc = "CmdVel(linear, angular, timestamp_ns=0)\n--\n\n"
           "Velocity command message for differential drive robots\n\n"
           "Attributes:\n"
           "    linear: Forward velocity in m/s (negative drives backward)\n"
           "    angular: Rotational velocity in rad/s (positive turns left)\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch\n\n"
           "Examples:\n"
           "    cmd = CmdVel(linear=1.5, angular=0.3)\n"
           "    stop = CmdVel.zero()",
    .topic_name = "cmd_vel",
    .defaults = &kDefaults,
    .params = kParams,
    .required = 2,
    .fields = kFields,
    .repr_template = "CmdVel(linear={:.3}, angular={:.3}, timestamp_ns={})",
    .repr_args = kRepr,
    .equals = equals,
    .methods = kMethods,
};

}  // namespace tavik::py
