// MotorCommand: one motor driven in a control mode (0 velocity, 1 position,
// 2 torque, 3 voltage) with velocity and acceleration limits.
#include <cmath>
#include <limits>

#include "messages/control.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::MotorCommand;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// An integer out of its field's range is refused alike by the constructor,
// the properties and the factories.
constexpr IntRange kIntRange = IntRange::Conversion;

// A command with no limits, enabled, stamped now.
MotorCommand stamped(std::uint8_t motor_id, std::uint8_t mode, double target) {
    // The record is value-initialised, so feed_forward starts at 0.0 in every factory command.
    MotorCommand c{};
    c.motor_id = motor_id;
    c.mode = mode;
    c.target = target;
    c.max_velocity = kNoLimit;
    c.max_acceleration = kNoLimit;
    c.enable = 1;
    // Stored in nanoseconds as given by stamp_now(), unlike the millisecond stamps of the input
    // events.
    c.timestamp_ns = msg::stamp_now();
    return c;
}

PyObject* velocity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"motor_id", "velocity"};
    static const ArgSpec sig("MotorCommand.velocity()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    double v = 0.0;
    // The motor id converts as u8 under kIntRange, the same range rule the class applies through
    // int_range.
    if (!arg(a[0], u8(), &id, "motor_id", kIntRange) || !arg(a[1], f64(), &v, "velocity")) return nullptr;
    return wrap(PyMotorCommand, stamped(id, MotorCommand::kVelocity, v));
}

// max_velocity is a required argument here and replaces the infinite default; max_acceleration
// stays infinite.
PyObject* position(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"motor_id", "position", "max_velocity"};
    static const ArgSpec sig("MotorCommand.position()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    double p = 0.0, limit = 0.0;
    if (!arg(a[0], u8(), &id, "motor_id", kIntRange) || !arg(a[1], f64(), &p, "position") ||
        !arg(a[2], f64(), &limit, "max_velocity")) {
        return nullptr;
    }
    // The limit is applied after stamped() sets it to kNoLimit; reversing the two steps would lose
    // it.
    MotorCommand c = stamped(id, MotorCommand::kPosition, p);
    c.max_velocity = limit;
    return wrap(PyMotorCommand, c);
}

PyObject* stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"motor_id"};
    static const ArgSpec sig("MotorCommand.stop()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    if (!arg(a[0], u8(), &id, "motor_id", kIntRange)) return nullptr;
    // A stop is a velocity command with target 0.0, and it is disabled by clearing enable.
    MotorCommand c = stamped(id, MotorCommand::kVelocity, 0.0);
    c.enable = 0;
    return wrap(PyMotorCommand, c);
}

// The set point, the limits and the feed-forward term all finite; the id,
// mode and enable flag are not examined.
PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("MotorCommand.is_valid()");
    // The ArgSpec has no names, so any argument passed is refused.
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The borrow is held while the four fields are read, and a failed borrow returns nullptr.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const MotorCommand& c = value_of<MotorCommand>(self);
    return PyBool_FromLong(std::isfinite(c.target) && std::isfinite(c.max_velocity) &&
                           std::isfinite(c.max_acceleration) && std::isfinite(c.feed_forward));
}

// The defaults have no stamp and the class has no finish hook, so a constructed command keeps
// timestamp_ns 0 unless the caller passes one.
const MotorCommand kDefaults = [] {
    MotorCommand c{};
    c.max_velocity = kNoLimit;
    c.max_acceleration = kNoLimit;
    c.enable = 1;
    return c;
}();

// These are the constructor keywords in positional order, matching the class doc signature.
const Param kParams[] = {
    {"motor_id", u8(), offsetof(MotorCommand, motor_id)},
    {"mode", u8(), offsetof(MotorCommand, mode)},
    {"target", f64(), offsetof(MotorCommand, target)},
    {"max_velocity", f64(), offsetof(MotorCommand, max_velocity)},
    {"max_acceleration", f64(), offsetof(MotorCommand, max_acceleration)},
    {"feed_forward", f64(), offsetof(MotorCommand, feed_forward)},
    {"enable", boolean(), offsetof(MotorCommand, enable)},
    {"timestamp_ns", u64(), offsetof(MotorCommand, timestamp_ns)},
};

const Field kFields[] = {
    {"motor_id", u8(), offsetof(MotorCommand, motor_id), Access::ReadWrite, "v", "Motor identifier"},
    {"mode", u8(), offsetof(MotorCommand, mode), Access::ReadWrite, "v",
     "Control mode: 0=velocity, 1=position, 2=torque, 3=voltage"},
    {"target", f64(), offsetof(MotorCommand, target), Access::ReadWrite, "v", "Set point in the mode's unit"},
    {"max_velocity", f64(), offsetof(MotorCommand, max_velocity), Access::ReadWrite, "v",
     "Velocity limit (inf = none)"},
    {"max_acceleration", f64(), offsetof(MotorCommand, max_acceleration), Access::ReadWrite, "v",
     "Acceleration limit (inf = none)"},
    {"feed_forward", f64(), offsetof(MotorCommand, feed_forward), Access::ReadWrite, "v", "Feed-forward term"},
    {"enable", boolean(), offsetof(MotorCommand, enable), Access::ReadWrite, "v", "Motor enabled"},
    {"timestamp_ns", u64(), offsetof(MotorCommand, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// These offsets fill the five placeholders of repr_template in order; the limits and feed_forward
// are not shown.
const ReprArg kRepr[] = {
    {offsetof(MotorCommand, motor_id), u8()},   {offsetof(MotorCommand, mode), u8()},
    {offsetof(MotorCommand, target), f64()},    {offsetof(MotorCommand, enable), boolean()},
    {offsetof(MotorCommand, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    static_method("velocity", velocity,
                  "velocity(motor_id, velocity)\n--\n\nCreate a velocity command for a motor."),
    static_method("position", position,
                  "position(motor_id, position, max_velocity)\n--\n\nCreate a position command for a motor."),
    static_method("stop", stop, "stop(motor_id)\n--\n\nCreate a stop command for a motor."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nCheck if command fields are valid."),
};

}  // namespace

// .int_range hands kIntRange to the class machinery, so the constructor and the properties apply
// the same integer range rule as the factories above.
const MsgClass PyMotorCommand{
    .record = record_info<MotorCommand>(),
    .doc = "MotorCommand(motor_id=0, mode=0, target=0.0, max_velocity=..., max_acceleration=..., "
           "feed_forward=0.0, enable=True, timestamp_ns=0)\n--\n\n"
           "Motor command for direct motor control\n\n"
           "Attributes:\n"
           "    motor_id: Motor identifier\n"
           "    mode: Control mode (0=velocity, 1=position, 2=torque, 3=voltage)\n"
           "    target: Set point (unit follows the mode)\n"
           "    max_velocity: Velocity limit, inf for none\n"
           "    max_acceleration: Acceleration limit, inf for none\n"
           "    feed_forward: Feed-forward term\n"
           "    enable: Motor enabled\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "motor_cmd",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "MotorCommand(id={}, mode={}, target={:.3}, enable={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .int_range = kIntRange,
};

}  // namespace tavik::py
