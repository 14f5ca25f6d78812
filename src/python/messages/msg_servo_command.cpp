// ServoCommand: one position-controlled servo with a speed given as a
// fraction of full speed, kept within 0 to 1 on every write from Python.
#include <cmath>
#include <cstring>

#include "messages/control.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::ServoCommand;

// Narrowed first, then clamped in single precision; NaN passes unchanged.
float clamp_speed(float v) {
    // Values are clamped to the nearest end of the range. For example, 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    return v;
}

// Both the constructor's speed parameter and the speed attribute setter use this conversion. That
// way every speed written from Python is clamped. When conversion fails it returns -1 before
// touching dst.
int speed_from_py(PyObject* o, void* dst) {
    float v = 0.0f;
    if (!to_f32(o, &v)) return -1;
    v = clamp_speed(v);
    // dst is an untyped pointer into the record, so the float is copied in byte-wise.
    std::memcpy(dst, &v, sizeof v);
    return 0;
}

// Reading speed back needs no clamping and returns the stored float as a Python float.
PyObject* speed_to_py(const void* src) { return scalar_to_py(src, Kind::F32); }

// Pairs the clamping writer with the plain reader, sized for one float.
constexpr Conv speed() { return custom(speed_from_py, speed_to_py, sizeof(float)); }

// Every factory builds its command here, so each one gets the current time stamp and enable stored
// as 0 or 1.
ServoCommand stamped(std::uint8_t id, float position, float speed, bool enable) {
    ServoCommand c{};
    c.servo_id = id;
    c.position = position;
    c.speed = speed;
    c.enable = enable ? 1 : 0;
    c.timestamp_ns = msg::stamp_now();
    return c;
}

// Like from_degrees, this builds an enabled command.
PyObject* with_speed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"servo_id", "position", "speed"};
    static const ArgSpec sig("ServoCommand.with_speed()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    float p = 0.0f, s = 0.0f;
    if (!arg(a[0], u8(), &id, "servo_id") || !arg(a[1], f32(), &p, "position") ||
        !arg(a[2], f32(), &s, "speed")) {
        return nullptr;
    }
    // The factory writes the record directly and bypasses speed_from_py, so the speed is clamped
    // here instead. For example, with_speed(3, 0.5, 2.0) stores speed 1.0.
    return wrap(PyServoCommand, stamped(id, p, clamp_speed(s), true));
}

PyObject* from_degrees(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"servo_id", "degrees"};
    static const ArgSpec sig("ServoCommand.from_degrees()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    float deg = 0.0f;
    if (!arg(a[0], u8(), &id, "servo_id") || !arg(a[1], f32(), &deg, "degrees")) return nullptr;
    constexpr float kRadiansPerDegree = 0.017453292f;  // pi / 180; the angle is not wrapped
    // The speed is fixed at 0.5. For example, 90 degrees becomes about 1.5708 radians.
    return wrap(PyServoCommand, stamped(id, deg * kRadiansPerDegree, 0.5f, true));
}

PyObject* disable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"servo_id"};
    static const ArgSpec sig("ServoCommand.disable()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t id = 0;
    if (!arg(a[0], u8(), &id, "servo_id")) return nullptr;
    // A disabled command also zeroes its position and speed.
    return wrap(PyServoCommand, stamped(id, 0.0f, 0.0f, false));
}

// A finite position and a speed within 0 to 1 (NaN is not).
PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ServoCommand.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The shared borrow is held while the fields are read. If it cannot be taken, the call fails
    // with nullptr.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const ServoCommand& c = value_of<ServoCommand>(self);
    // The speed range is checked again even though writes clamp it, because a NaN passes through
    // clamp_speed. Every comparison with NaN is false, so a NaN speed yields False here.
    return PyBool_FromLong(std::isfinite(c.position) && c.speed >= 0.0f && c.speed <= 1.0f);
}

// Matches the class doc defaults: speed 0.5 and enabled. The time stamp stays 0 here, unlike in
// the factories, which stamp with the current time.
const ServoCommand kDefaults = [] {
    ServoCommand c{};
    c.speed = 0.5f;
    c.enable = 1;
    return c;
}();

// The constructor keywords in doc order. Speed goes through speed(), so a constructor argument is
// clamped too.
const Param kParams[] = {
    {"servo_id", u8(), offsetof(ServoCommand, servo_id)},
    {"position", f32(), offsetof(ServoCommand, position)},
    {"speed", speed(), offsetof(ServoCommand, speed)},
    {"enable", boolean(), offsetof(ServoCommand, enable)},
    {"timestamp_ns", u64(), offsetof(ServoCommand, timestamp_ns)},
};

const Field kFields[] = {
    {"servo_id", u8(), offsetof(ServoCommand, servo_id), Access::ReadWrite, "v", "Servo identifier"},
    {"position", f32(), offsetof(ServoCommand, position), Access::ReadWrite, "v", "Target position in radians"},
    {"speed", speed(), offsetof(ServoCommand, speed), Access::ReadWrite, "v",
     "Speed as a fraction of full speed, clamped to 0..1"},
    {"enable", boolean(), offsetof(ServoCommand, enable), Access::ReadWrite, "v", "Torque enabled"},
    {"timestamp_ns", u64(), offsetof(ServoCommand, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The values must appear in the same order as the placeholders in repr_template: id, position,
// speed, enable, time stamp.
const ReprArg kRepr[] = {
    {offsetof(ServoCommand, servo_id), u8()},    {offsetof(ServoCommand, position), f32()},
    {offsetof(ServoCommand, speed), f32()},      {offsetof(ServoCommand, enable), boolean()},
    {offsetof(ServoCommand, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    static_method("with_speed", with_speed,
                  "with_speed(servo_id, position, speed)\n--\n\nCreate a servo command with speed limit."),
    static_method("from_degrees", from_degrees,
                  "from_degrees(servo_id, degrees)\n--\n\n"
                  "Create a servo command from angle in degrees (converts to radians)."),
    static_method("disable", disable,
                  "disable(servo_id)\n--\n\nCreate a disable (power-off) command for a servo."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nCheck if command fields are valid."),
};

}  // namespace

// Binds layout, defaults, constructor parameters, attributes, repr and the factory methods into
// the Python class on the "servo_cmd" topic.
const MsgClass PyServoCommand{
    .record = record_info<ServoCommand>(),
    .doc = "ServoCommand(servo_id=0, position=0.0, speed=0.5, enable=True, timestamp_ns=0)\n--\n\n"
           "Servo command for position-controlled servos\n\n"
           "Attributes:\n"
           "    servo_id: Servo identifier\n"
           "    position: Target position in radians\n"
           "    speed: Movement speed as a fraction of full speed (0.0 to 1.0)\n"
           "    enable: Torque enabled\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "servo_cmd",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "ServoCommand(id={}, pos={:.3}rad, speed={:.2}, enable={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
