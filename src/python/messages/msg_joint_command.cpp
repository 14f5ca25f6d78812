// JointCommand: set points for up to 16 named joints at once. Joints are
// appended (constructor, add_position, add_velocity), never removed. A value
// received from elsewhere may carry a count above 16: every read is bounded
// by the 16 slots of the record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "messages/control.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::JointCommand;

// Each per-joint array has kMax slots; add_joint refuses a new joint once the count reaches it.
constexpr std::size_t kMax = JointCommand::kMaxJoints;
constexpr std::size_t kNameBytes = sizeof(JointCommand::joint_names[0]);

// Count clamped to the slots. For example, a received count of 200 reads as 16 entries.
std::size_t joints_in_slots(const JointCommand& c) { return std::min<std::size_t>(c.joint_count, kMax); }

// `names` is the parameter at offset 0 (the name slots): it also sets the
// joint count, the first 16 names being the joints. Every element must be a
// str; those past the sixteenth are dropped.
int names_from_py(PyObject* o, void* dst) {
    auto& c = *static_cast<JointCommand*>(dst);
    // None keeps the zero count from kDefaults, so finish then clears every value list passed
    // alongside.
    if (o == Py_None) return 0;
    PyObject* items = sequence_items(o);
    if (!items) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    // Destination for names past the slots, so they are still converted and a non-str element
    // fails the call.
    char dropped[kNameBytes];
    for (Py_ssize_t i = 0; i < n; ++i) {
        char* slot = i < static_cast<Py_ssize_t>(kMax) ? reinterpret_cast<char*>(c.joint_names[i]) : dropped;
        // A failed element returns -1 before joint_count is written.
        if (!to_text(PySequence_Fast_GET_ITEM(items, i), slot, kNameBytes)) {
            Py_DECREF(items);
            return -1;
        }
    }
    Py_DECREF(items);
    // Example: 20 names give joint_count 16. The count is written only after every element has
    // converted.
    c.joint_count = static_cast<std::uint8_t>(std::min<Py_ssize_t>(n, kMax));
    return 0;
}

// Entries beyond the joints are zero: list elements past the last name are
// dropped.
int finish(void* record, std::uint64_t) {
    auto& c = *static_cast<JointCommand*>(record);
    // Example: two names with positions [1, 2, 3] keep 1 and 2 and reset slot 2 onwards. A count
    // above kMax skips the loop entirely.
    for (std::size_t i = c.joint_count; i < kMax; ++i) {
        c.positions[i] = 0.0;
        c.velocities[i] = 0.0;
        c.efforts[i] = 0.0;
        c.modes[i] = 0;
    }
    return 0;
}

// Appends one joint in `mode`, its number going to `values`. The object is
// taken for writing before the arguments are converted.
PyObject* add_joint(PyObject* self, const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, double (JointCommand::*values)[kMax], std::uint8_t mode) {
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Taken before conversion, so a failed name or value conversion returns with the record
    // unchanged.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    char name[kNameBytes];
    double v = 0.0;
    // A conversion error for the value is reported under the method's second parameter name,
    // position or velocity.
    if (!arg(a[0], text(kNameBytes), name, "name") || !arg(a[1], f64(), &v, sig.names[1])) return nullptr;
    JointCommand& c = value_of<JointCommand>(self);
    // Full: no slot is free, and the object is left as it was.
    if (c.joint_count >= kMax) {
        PyErr_SetString(PyExc_ValueError, "Maximum 16 joints supported");
        return nullptr;
    }
    std::size_t k = c.joint_count;
    // Only the name, the chosen array and the mode are written for slot k. The other arrays keep
    // what the slot held, which is zero for an object built by the constructor because finish
    // cleared it.
    std::memcpy(c.joint_names[k], name, kNameBytes);
    (c.*values)[k] = v;
    // Mode 0 marks position and 1 velocity, matching the documentation of the `modes` attribute.
    c.modes[k] = mode;
    c.joint_count = static_cast<std::uint8_t>(k + 1);
    Py_RETURN_NONE;
}

PyObject* add_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "position"};
    static const ArgSpec sig("JointCommand.add_position()", names, 2);
    return add_joint(self, sig, args, nargs, kwnames, &JointCommand::positions, 0);
}

PyObject* add_velocity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "velocity"};
    static const ArgSpec sig("JointCommand.add_velocity()", names, 2);
    return add_joint(self, sig, args, nargs, kwnames, &JointCommand::velocities, 1);
}

// At most 16 joints, each with finite set points.
PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("JointCommand.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const JointCommand& c = value_of<JointCommand>(self);
    // A received count above the slots is invalid before any value is read, which also keeps the
    // loop inside the arrays.
    if (c.joint_count > kMax) Py_RETURN_FALSE;
    for (std::size_t i = 0; i < c.joint_count; ++i) {
        // Modes are not checked. A NaN or infinity in any of a joint's three set points gives
        // False.
        if (!std::isfinite(c.positions[i]) || !std::isfinite(c.velocities[i]) || !std::isfinite(c.efforts[i])) {
            Py_RETURN_FALSE;
        }
    }
    Py_RETURN_TRUE;
}

// ---- read-only per-joint properties ------------------------------------------------
PyObject* get_names(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const JointCommand& c = value_of<JointCommand>(self);
    // Clamped, so a received count above the slots still lists only the names held in them.
    std::size_t n = joints_in_slots(c);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* name = text_to_py(reinterpret_cast<const char*>(c.joint_names[i]), kNameBytes);
        // Releasing the list also releases the names already placed in it.
        if (!name) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
    }
    return list;
}

template <double (JointCommand::*Values)[kMax]>
PyObject* get_values(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const JointCommand& c = value_of<JointCommand>(self);
    return list_from(c.*Values, joints_in_slots(c), Kind::F64);
}

PyObject* get_modes(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const JointCommand& c = value_of<JointCommand>(self);
    // One byte per joint; for example, a position joint followed by a velocity joint gives
    // b'\x00\x01'.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c.modes),
                                     static_cast<Py_ssize_t>(joints_in_slots(c)));
}

Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    // len() gets the stored joint_count; -1 tells Python that len() failed.
    return value_of<JointCommand>(self).joint_count;
}

const JointCommand kDefaults{};

const Param kParams[] = {
    {"names", custom(names_from_py, nullptr, sizeof(JointCommand)), 0},
    {"positions", optional_array<double, Kind::F64, kMax>(), offsetof(JointCommand, positions)},
    {"velocities", optional_array<double, Kind::F64, kMax>(), offsetof(JointCommand, velocities)},
    {"efforts", optional_array<double, Kind::F64, kMax>(), offsetof(JointCommand, efforts)},
    {"modes", optional_array<std::uint8_t, Kind::U8, kMax>(), offsetof(JointCommand, modes)},
    {"timestamp_ns", u64(), offsetof(JointCommand, timestamp_ns)},
};

const Field kFields[] = {
    {"timestamp_ns", u64(), offsetof(JointCommand, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// All read-only: after construction, joints change only through add_position and add_velocity.
const PyGetSetDef kGetSet[] = {
    {"names", get_names, nullptr, "Joint names", nullptr},
    {"positions", get_values<&JointCommand::positions>, nullptr, "Position set points in radians", nullptr},
    {"velocities", get_values<&JointCommand::velocities>, nullptr, "Velocity set points in rad/s", nullptr},
    {"efforts", get_values<&JointCommand::efforts>, nullptr, "Effort set points in N*m", nullptr},
    {"modes", get_modes, nullptr, "Mode per joint: 0=position, 1=velocity, 2=effort", nullptr},
};

// Makes len() work on the object.
const PyType_Slot kSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(length)},
};

// joint_count and timestamp_ns fill the two placeholders of repr_template, in that order.
const ReprArg kRepr[] = {
    {offsetof(JointCommand, joint_count), u8()},
    {offsetof(JointCommand, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    method("add_position", add_position,
           "add_position($self, name, position)\n--\n\nAdd a position command for a named joint."),
    method("add_velocity", add_velocity,
           "add_velocity($self, name, velocity)\n--\n\nAdd a velocity command for a named joint."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nCheck if command fields are valid."),
};

}  // namespace

const MsgClass PyJointCommand{
    .record = record_info<JointCommand>(),
    .doc = "JointCommand(names=None, positions=None, velocities=None, efforts=None, modes=None, "
           "timestamp_ns=0)\n--\n\n"
           "Joint command for multi-DOF systems\n\n"
           "Attributes:\n"
           "    names: Joint names (at most 16, each up to 31 bytes)\n"
           "    positions: Position set points in radians\n"
           "    velocities: Velocity set points in rad/s\n"
           "    efforts: Effort set points in N*m\n"
           "    modes: Mode per joint (0=position, 1=velocity, 2=effort)\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "joint_cmd",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "JointCommand({} joints, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
    .slots = kSlots,
};

}  // namespace tavik::py
