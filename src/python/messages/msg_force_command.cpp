// ForceCommand: a hybrid force/position set point. Everything built here
// starts from the force-only defaults (force control on x, y, z; 0.01
// deviation; unit gains).
#include <cmath>

#include "messages/force.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::ForceCommand;
using msg::Vector3;

// Takes one argument, target, by position or keyword, and it must convert as a Vector3 record. Any
// helper that reports failure makes this return nullptr at once.
PyObject* force_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"target"};
    static const ArgSpec sig("ForceCommand.force_only()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Vector3 target{};
    if (!arg_record(a[0], PyVector3, &target, "target")) return nullptr;
    // The result is whatever ForceCommand::force_only builds for the target, wrapped as a new
    // Python ForceCommand.
    return wrap(PyForceCommand, ForceCommand::force_only(target));
}

// A push of `normal_force` along the (normalised) normal; a normal mostly
// along z is force-controlled on z alone.
PyObject* surface_contact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"normal_force", "normal"};
    static const ArgSpec sig("ForceCommand.surface_contact()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double force = 0.0;
    Vector3 n{};
    if (!arg(a[0], f64(), &force, "normal_force") || !arg_record(a[1], PyVector3, &n, "normal")) return nullptr;
    // Worked case: normal (0, 0, 2) gives len 2 and unit normal (0, 0, 1); with normal_force 5 the
    // target force becomes (0, 0, 5).
    double len = std::sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
    if (len > 1e-12) {  // false for NaN too: the normal is used as given
        n.x /= len;
        n.y /= len;
        n.z /= len;
    }
    // The force is normal_force times the normal. A zero normal is left as (0, 0, 0) by the test
    // above, so it gives a zero force whatever normal_force is.
    ForceCommand c = ForceCommand::force_only(Vector3{force * n.x, force * n.y, force * n.z});
    // Only the z entry of force_mode keeps force_only's value when |n.z| > 0.8 after normalising.
    // A normal of (0, 0, -1) gives z alone, while (1, 0, 1) normalises to n.z ≈ 0.707 and keeps x
    // and y as well.
    if (std::fabs(n.z) > 0.8) c.force_mode[0] = c.force_mode[1] = 0;
    return wrap(PyForceCommand, c);
}

// The force-only defaults for a zero force; the constructor's time stamp is
// its argument.
const ForceCommand kDefaults = [] {
    // Constructor arguments are written over this record. Force modes, deviation and gains have no
    // argument and stay as force_only set them.
    ForceCommand c = ForceCommand::force_only(Vector3{});
    // Clears whatever stamp force_only gave, so the timestamp_ns default is 0, as the docstring
    // states.
    c.timestamp_ns = 0;
    return c;
}();

constexpr std::size_t kForce = offsetof(ForceCommand, target_force);
constexpr std::size_t kTorque = offsetof(ForceCommand, target_torque);
// A field's offset is the offset of its Vector3 plus the offset of the member, so kTorque + kY
// locates target_torque.y.
constexpr std::size_t kX = offsetof(Vector3, x), kY = offsetof(Vector3, y), kZ = offsetof(Vector3, z);

// Positional order is fx, fy, fz, tx, ty, tz, timeout, timestamp_ns. The keyword is timeout while
// the property is timeout_seconds; both use the same offset.
const Param kParams[] = {
    {"fx", f64(), kForce + kX},  {"fy", f64(), kForce + kY},  {"fz", f64(), kForce + kZ},
    {"tx", f64(), kTorque + kX}, {"ty", f64(), kTorque + kY}, {"tz", f64(), kTorque + kZ},
    {"timeout", f64(), offsetof(ForceCommand, timeout_seconds)},
    {"timestamp_ns", u64(), offsetof(ForceCommand, timestamp_ns)},
};

const Field kFields[] = {
    {"fx", f64(), kForce + kX, Access::ReadWrite, "v", "Target force along x in N"},
    {"fy", f64(), kForce + kY, Access::ReadWrite, "v", "Target force along y in N"},
    {"fz", f64(), kForce + kZ, Access::ReadWrite, "v", "Target force along z in N"},
    {"tx", f64(), kTorque + kX, Access::ReadWrite, "v", "Target torque about x in N*m"},
    {"ty", f64(), kTorque + kY, Access::ReadWrite, "v", "Target torque about y in N*m"},
    {"tz", f64(), kTorque + kZ, Access::ReadWrite, "v", "Target torque about z in N*m"},
    {"timeout_seconds", f64(), offsetof(ForceCommand, timeout_seconds), Access::ReadWrite, "v",
     "Time limit of the command in seconds"},
    {"timestamp_ns", u64(), offsetof(ForceCommand, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Six placeholders, force then torque; timeout and time stamp are not shown.
const ReprArg kRepr[] = {
    {kForce + kX, f64()},  {kForce + kY, f64()},  {kForce + kZ, f64()},
    {kTorque + kX, f64()}, {kTorque + kY, f64()}, {kTorque + kZ, f64()},
};

// with_timeout is a copy_with instance given the method's signature name, the argument name, the
// record, its class, the member to set and the f64 converter. Its docstring says it returns a new
// ForceCommand.
const PyMethodDef kMethods[] = {
    static_method("force_only", force_only, "force_only(target)\n--\n\nCreate a force-only command (zero torque)."),
    static_method("surface_contact", surface_contact,
                  "surface_contact(normal_force, normal)\n--\n\n"
                  "Create a surface contact command along a normal direction."),
    method("with_timeout",
           copy_with<"ForceCommand.with_timeout()", "timeout_seconds", ForceCommand, PyForceCommand,
                     &ForceCommand::timeout_seconds, f64>,
           "with_timeout($self, timeout_seconds)\n--\n\nSet a timeout. Returns a new ForceCommand."),
};

}  // namespace

// The doc signature spells the timeout keyword as in kParams, not the property name
// timeout_seconds.
const MsgClass PyForceCommand{
    .record = record_info<ForceCommand>(),
    .doc = "ForceCommand(fx=0.0, fy=0.0, fz=0.0, tx=0.0, ty=0.0, tz=0.0, timeout=0.0, timestamp_ns=0)\n--\n\n"
           "Force control command\n\n"
           "Attributes:\n"
           "    fx, fy, fz: Target force in N\n"
           "    tx, ty, tz: Target torque in N*m\n"
           "    timeout_seconds: Time limit of the command\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "force_cmd",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "ForceCommand(force=[{:.3},{:.3},{:.3}], torque=[{:.3},{:.3},{:.3}])",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
