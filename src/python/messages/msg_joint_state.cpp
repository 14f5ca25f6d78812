// JointState: positions, velocities and efforts of up to 16 named joints, fixed
// at construction. Joint i is entry i of every array for i below joint_count;
// a received joint_count above 16 is read as 16, so no reading leaves the
// arrays. Names read with U+FFFD for bytes that are not valid UTF-8 (a name
// cut inside a character), so `names` always lists one name per joint,
// zip(names, positions) pairs them correctly, and every listed name can be
// looked up.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "messages/sensor.hpp"
#include "messages/text_field.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::JointState;
constexpr std::size_t kMaxJoints = JointState::kMaxJoints;

// Every read below goes through this clamp. Example: a received count of 40 yields 16 entries.
std::size_t joints(const JointState& js) { return std::min<std::size_t>(js.joint_count, kMaxJoints); }

// The same decoding serves listing, lookup and repr, so all three agree on every name.
std::string name_of(const JointState& js, std::size_t i) { return msg::read_text_lossy(js.names[i]); }

// ---- construction ------------------------------------------------------------------------
// The constructor's lists write into the whole record (offset 0): `names`
// sets the joint count, which the value lists, converted after it, follow.
int names_argument(PyObject* o, void* dst) {
    // None keeps the joint count at 0 from kDefaults. Every value list that follows is then
    // converted but dropped entirely.
    if (o == Py_None) return 0;
    auto& js = *static_cast<JointState*>(dst);
    PyObject* items = sequence_items(o);
    if (!items) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    char scratch[32];
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Names beyond the 16th are converted too (a wrong element fails), then dropped.
        char* slot = static_cast<std::size_t>(i) < kMaxJoints ? reinterpret_cast<char*>(js.names[i]) : scratch;
        // A non-str element, or a failed conversion, returns -1 before joint_count is written.
        if (!to_text(PySequence_Fast_GET_ITEM(items, i), slot, sizeof scratch)) {
            Py_DECREF(items);
            return -1;
        }
    }
    Py_DECREF(items);
    // Example: 20 names give joint_count 16, filling names[0] to names[15].
    js.joint_count = static_cast<std::uint8_t>(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxJoints));
    return 0;
}

template <std::size_t Offset>
int values_argument(PyObject* o, void* dst) {
    // None leaves the entries as kDefaults set them, 0.0.
    if (o == Py_None) return 0;
    auto& js = *static_cast<JointState*>(dst);
    // Offset picks positions, velocities or efforts inside the record, which is passed as a whole.
    auto* values = reinterpret_cast<double*>(static_cast<char*>(dst) + Offset);
    PyObject* items = sequence_items(o);
    if (!items) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = 0.0;
        // Every element is converted, even past the joint count, so one bad element fails the
        // call.
        if (!to_f64(PySequence_Fast_GET_ITEM(items, i), &v)) {
            Py_DECREF(items);
            return -1;
        }
        // Kept only below the count that names set. Example: names [a, b] with positions [0.5,
        // 1.2, 3.0] keep 0.5 and 1.2 and drop 3.0; a shorter list leaves the rest at 0.0.
        if (static_cast<std::size_t>(i) < js.joint_count) values[i] = v;
    }
    Py_DECREF(items);
    return 0;
}

PyObject* no_python_value(const void*) {
    // These conversions only take input; asking to turn the field back into Python raises
    // SystemError.
    PyErr_SetString(PyExc_SystemError, "constructor-only conversion");
    return nullptr;
}

// ---- reading ------------------------------------------------------------------------------
PyObject* names(const JointState& js) {
    std::size_t n = joints(js);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        // If the str cannot be built, the partly filled list is released and null is returned.
        PyObject* name = str_result(name_of(js, i));
        if (!name) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
    }
    return list;
}

PyObject* value_list(const double* values, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        // A failed float releases the list together with the floats already placed in it.
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

// All three lists use the same clamp as names, so index i pairs with names[i].
PyObject* positions(const JointState& js) { return value_list(js.positions, joints(js)); }
PyObject* velocities(const JointState& js) { return value_list(js.velocities, joints(js)); }
PyObject* efforts(const JointState& js) { return value_list(js.efforts, joints(js)); }

// The value of the first joint whose name, as `names` lists it, is byte for
// byte the UTF-8 form of `name`; so every listed name finds its joint.
template <std::size_t Offset>
PyObject* lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::string_view name;
    // The argument must be a str; its UTF-8 bytes are compared with each decoded name.
    if (!arg_utf8(a[0], &name, "name")) return nullptr;
    const JointState& js = value_of<JointState>(self);
    // Offset picks the array, as in the constructor conversions.
    const auto* values = reinterpret_cast<const double*>(reinterpret_cast<const char*>(&js) + Offset);
    for (std::size_t i = 0; i < joints(js); ++i) {
        // The first match wins: with names [elbow, elbow], position("elbow") returns the first
        // elbow's value. A name that is absent gives None, not an error.
        if (name_of(js, i) == name) return PyFloat_FromDouble(values[i]);
    }
    Py_RETURN_NONE;
}

const char* const kNameParam[] = {"name"};

PyObject* position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("JointState.position()", kNameParam, 1);
    return lookup<offsetof(JointState, positions)>(self, args, nargs, kwnames, sig);
}
PyObject* velocity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("JointState.velocity()", kNameParam, 1);
    return lookup<offsetof(JointState, velocities)>(self, args, nargs, kwnames, sig);
}
PyObject* effort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("JointState.effort()", kNameParam, 1);
    return lookup<offsetof(JointState, efforts)>(self, args, nargs, kwnames, sig);
}

Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    // len() reports the clamped count, so it matches the length of names and of every value list.
    return static_cast<Py_ssize_t>(joints(value_of<JointState>(self)));
}

// Example: names [shoulder, elbow] with stamp 0 give "JointState(2 joints: [shoulder, elbow],
// timestamp_ns=0)".
PyObject* repr(PyObject* self) {
    const JointState& js = value_of<JointState>(self);
    std::string list;
    for (std::size_t i = 0; i < joints(js); ++i) {
        if (i) list += ", ";
        list += name_of(js, i);
    }
    return str_result(fmt::format("JointState({} joints: [{}], timestamp_ns={})", joints(js), list, js.timestamp_ns));
}

const JointState kDefaults{};

// Every custom conversion receives the whole record at offset 0, since each needs joint_count as
// well as its own array.
constexpr std::uint32_t kRecordSize = sizeof(JointState);

// Order matters: names comes first so that joint_count is set before the value lists are cut to
// it.
const Param kParams[] = {
    {"names", custom(names_argument, no_python_value, kRecordSize), 0},
    {"positions", custom(values_argument<offsetof(JointState, positions)>, no_python_value, kRecordSize), 0},
    {"velocities", custom(values_argument<offsetof(JointState, velocities)>, no_python_value, kRecordSize), 0},
    {"efforts", custom(values_argument<offsetof(JointState, efforts)>, no_python_value, kRecordSize), 0},
    {"timestamp_ns", u64(), offsetof(JointState, timestamp_ns)},
};

const Field kFields[] = {
    {"timestamp_ns", u64(), offsetof(JointState, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// All read-only: names and values can be set only at construction.
const PyGetSetDef kGetSet[] = {
    {"names", computed<JointState, names>, nullptr, "Joint names, one per joint", nullptr},
    {"positions", computed<JointState, positions>, nullptr, "Joint positions (radians or metres)", nullptr},
    {"velocities", computed<JointState, velocities>, nullptr, "Joint velocities", nullptr},
    {"efforts", computed<JointState, efforts>, nullptr, "Joint efforts (torques or forces)", nullptr},
};

const PyMethodDef kMethods[] = {
    method("position", position,
           "position($self, name)\n--\n\nLook up a joint's position by name. Returns None if not found."),
    method("velocity", velocity,
           "velocity($self, name)\n--\n\nLook up a joint's velocity by name. Returns None if not found."),
    method("effort", effort, "effort($self, name)\n--\n\nLook up a joint's effort by name. Returns None if not found."),
};

const PyType_Slot kSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(length)},
};

}  // namespace

const MsgClass PyJointState{
    .record = record_info<JointState>(),
    .doc = "JointState(names=None, positions=None, velocities=None, efforts=None, timestamp_ns=0)\n--\n\n"
           "Joint state feedback message\n\n"
           "Reports positions, velocities, and efforts for up to 16 joints.\n\n"
           "Names are cut to 31 bytes; names beyond the 16th and values beyond the number\n"
           "of names are ignored, and missing values are 0.0.\n\n"
           "Example:\n"
           "    js = JointState(names=[\"shoulder\", \"elbow\"], positions=[0.5, 1.2])\n"
           "    js.position(\"elbow\")  # 1.2",
    .topic_name = "joint_states",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
    .getset = kGetSet,
    .slots = kSlots,
};

}  // namespace tavik::py
