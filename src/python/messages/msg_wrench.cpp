// WrenchStamped: one force/torque sensor reading, with its magnitudes, a
// limit check and an exponential moving-average filter.
#include <cmath>

#include "messages/force.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Vector3;
using msg::WrenchStamped;

// Euclidean length: (3, 4, 12) gives sqrt((9 + 16) + 144) = 13. It is shared by both magnitude
// methods, exceeds_limits and nothing else.
double magnitude(const Vector3& v) { return std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z); }

// A wrench from one vector argument; the other vector is zero.
PyObject* one_vector(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     bool is_force) {
    // Shared by force_only and torque_only. `sig` carries the single parameter name, which also
    // labels a conversion error through `sig.names[0]`.
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Vector3 v{};
    if (!arg_record(a[0], PyVector3, &v, sig.names[0])) return nullptr;
    // `is_force` decides which argument of `create` receives `v`. Force-only wraps create(v, 0),
    // and torque-only wraps create(0, v).
    return wrap(PyWrenchStamped, is_force ? WrenchStamped::create(v, Vector3{}) : WrenchStamped::create(Vector3{}, v));
}

// Static, so the first parameter is ignored, as in torque_only.
PyObject* force_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"force"};
    static const ArgSpec sig("WrenchStamped.force_only()", names, 1);
    return one_vector(sig, args, nargs, kwnames, true);
}

PyObject* torque_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"torque"};
    static const ArgSpec sig("WrenchStamped.torque_only()", names, 1);
    return one_vector(sig, args, nargs, kwnames, false);
}

// Holds a shared borrow while reading the force vector, then returns its length as a float.
PyObject* force_magnitude(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("WrenchStamped.force_magnitude()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyFloat_FromDouble(magnitude(value_of<WrenchStamped>(self).force));
}

PyObject* torque_magnitude(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("WrenchStamped.torque_magnitude()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyFloat_FromDouble(magnitude(value_of<WrenchStamped>(self).torque));
}

// Strictly above either limit; a NaN never trips.
PyObject* exceeds_limits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"max_force", "max_torque"};
    static const ArgSpec sig("WrenchStamped.exceeds_limits()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double max_force = 0.0, max_torque = 0.0;
    // Both limits are converted before the borrow is taken, so a bad argument returns without
    // borrowing `self`.
    if (!arg(a[0], f64(), &max_force, "max_force") || !arg(a[1], f64(), &max_torque, "max_torque")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const WrenchStamped& w = value_of<WrenchStamped>(self);
    // The comparison is strict, so equality passes. Force (3, 4, 0) with max_force 5 gives 5 > 5,
    // which is false. The torque is computed only when the force does not trip.
    return PyBool_FromLong(magnitude(w.force) > max_force || magnitude(w.torque) > max_torque);
}

// c <- c * alpha + prev * (1 - alpha) for the six components, alpha clamped
// to 0..1 (NaN passes). Holds this object for writing while it reads `prev`,
// so filtering an object with itself fails with the borrow error.
PyObject* filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"prev", "alpha"};
    static const ArgSpec sig("WrenchStamped.filter()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    // `prev` is copied into this local before any blending, so the blend reads the copy.
    WrenchStamped prev{};
    double alpha = 0.0;
    if (!arg_record(a[0], PyWrenchStamped, &prev, "prev") || !arg(a[1], f64(), &alpha, "alpha")) return nullptr;
    // Clamping: alpha 1.5 becomes 1 and leaves self unchanged, while alpha −0.2 becomes 0 and
    // replaces self's vectors with prev's.
    if (alpha < 0.0) alpha = 0.0;
    if (alpha > 1.0) alpha = 1.0;
    WrenchStamped& w = value_of<WrenchStamped>(self);
    auto blend = [alpha](Vector3& c, const Vector3& p) {
        // Worked case: alpha 0.25, current x 8 and prev x 4 give 8·0.25 + 4·0.75 = 5.
        c.x = c.x * alpha + p.x * (1.0 - alpha);
        c.y = c.y * alpha + p.y * (1.0 - alpha);
        c.z = c.z * alpha + p.z * (1.0 - alpha);
    };
    // Only force and torque are blended; `timestamp_ns` keeps self's value.
    blend(w.force, prev.force);
    blend(w.torque, prev.torque);
    Py_RETURN_NONE;
}

const WrenchStamped kDefaults{};

constexpr std::size_t kForce = offsetof(WrenchStamped, force);
constexpr std::size_t kTorque = offsetof(WrenchStamped, torque);
// Each component offset is the vector's offset within the wrench plus the member's offset within
// Vector3, so fx is force + x and tz is torque + z.
constexpr std::size_t kX = offsetof(Vector3, x), kY = offsetof(Vector3, y), kZ = offsetof(Vector3, z);

// Seven keywords in the order of the class doc: the six components, then the timestamp.
const Param kParams[] = {
    {"fx", f64(), kForce + kX},  {"fy", f64(), kForce + kY},  {"fz", f64(), kForce + kZ},
    {"tx", f64(), kTorque + kX}, {"ty", f64(), kTorque + kY}, {"tz", f64(), kTorque + kZ},
    {"timestamp_ns", u64(), offsetof(WrenchStamped, timestamp_ns)},
};

// The two vectors appear as six flat read-write floats instead of nested Vector3 attributes.
const Field kFields[] = {
    {"fx", f64(), kForce + kX, Access::ReadWrite, "v", "Force along x in N"},
    {"fy", f64(), kForce + kY, Access::ReadWrite, "v", "Force along y in N"},
    {"fz", f64(), kForce + kZ, Access::ReadWrite, "v", "Force along z in N"},
    {"tx", f64(), kTorque + kX, Access::ReadWrite, "v", "Torque about x in N*m"},
    {"ty", f64(), kTorque + kY, Access::ReadWrite, "v", "Torque about y in N*m"},
    {"tz", f64(), kTorque + kZ, Access::ReadWrite, "v", "Torque about z in N*m"},
    {"timestamp_ns", u64(), offsetof(WrenchStamped, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Six entries fill the six `{:.3}` slots, force first and then torque; the timestamp is left out
// of the repr.
const ReprArg kRepr[] = {
    {kForce + kX, f64()},  {kForce + kY, f64()},  {kForce + kZ, f64()},
    {kTorque + kX, f64()}, {kTorque + kY, f64()}, {kTorque + kZ, f64()},
};

const PyMethodDef kMethods[] = {
    static_method("force_only", force_only, "force_only(force)\n--\n\nCreate a force-only wrench (zero torque)."),
    static_method("torque_only", torque_only,
                  "torque_only(torque)\n--\n\nCreate a torque-only wrench (zero force)."),
    method("force_magnitude", force_magnitude, "force_magnitude($self)\n--\n\nMagnitude of the force vector."),
    method("torque_magnitude", torque_magnitude, "torque_magnitude($self)\n--\n\nMagnitude of the torque vector."),
    method("exceeds_limits", exceeds_limits,
           "exceeds_limits($self, max_force, max_torque)\n--\n\nCheck if force or torque exceed safety limits."),
    method("filter", filter,
           "filter($self, prev, alpha)\n--\n\nApply exponential moving average filter with previous reading."),
};

}  // namespace

// Ties the tables above into the class published under the topic name "wrench". No `.required`
// count is given.
const MsgClass PyWrenchStamped{
    .record = record_info<WrenchStamped>(),
    .doc = "WrenchStamped(fx=0.0, fy=0.0, fz=0.0, tx=0.0, ty=0.0, tz=0.0, timestamp_ns=0)\n--\n\n"
           "Force/torque sensor reading (wrench with reference frame)\n\n"
           "Attributes:\n"
           "    fx, fy, fz: Force in N\n"
           "    tx, ty, tz: Torque in N*m\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "wrench",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "WrenchStamped(force=[{:.3},{:.3},{:.3}], torque=[{:.3},{:.3},{:.3}])",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
