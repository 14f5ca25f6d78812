// Quaternion: an orientation, components x, y, z, w (w last). Nothing here
// normalises on its own; `normalize` does when asked.
#include <cmath>

#include "messages/geometry.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Quaternion;

// A fresh record on each call. (0, 0, 0, 1) with w last is the rotation by angle 0, the same
// values as kDefaults.
PyObject* identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Quaternion.identity()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap(PyQuaternion, Quaternion{0.0, 0.0, 0.0, 1.0});
}

// The Hamilton product qz(yaw) * qy(pitch) * qx(roll), angles in radians.
PyObject* from_euler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each of roll, pitch and yaw may be left out. An omitted one leaves its slot in `a` null, and
    // its angle stays 0.0 below.
    static const char* const names[] = {"roll", "pitch", "yaw"};
    static const ArgSpec sig("Quaternion.from_euler()", names, 0);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double angle[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < 3; ++i) {
        if (a[i] && !arg(a[i], f64(), &angle[i], names[i])) return nullptr;
    }
    // Half angles, since each single-axis rotation carries sin(a/2) and cos(a/2). Example: yaw =
    // pi/2 alone gives y = pi/4, sr = sp = 0 and cr = cp = 1, so the result is (0, 0, 0.7071,
    // 0.7071).
    double r = angle[0] * 0.5, p = angle[1] * 0.5, y = angle[2] * 0.5;
    double sr = std::sin(r), cr = std::cos(r);
    double sp = std::sin(p), cp = std::cos(p);
    double sy = std::sin(y), cy = std::cos(y);
    return wrap(PyQuaternion, Quaternion{
                                  sr * cp * cy - cr * sp * sy,
                                  cr * sp * cy + sr * cp * sy,
                                  cr * cp * sy - sr * sp * cy,
                                  cr * cp * cy + sr * sp * sy,
                              });
}

PyObject* normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Quaternion.normalize()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Scaling happens in place, so an exclusive borrow is taken. If it fails, null is returned and
    // nothing is scaled.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Quaternion& q = value_of<Quaternion>(self);
    // s is the squared norm. Example: (0, 0, 3, 4) gives s = 25 and n = 5, so the result is (0, 0,
    // 0.6, 0.8).
    double s = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (s > 0) {  // false for zero and NaN: the quaternion stays as it is
        double n = std::sqrt(s);
        q.x /= n;
        q.y /= n;
        q.z /= n;
        q.w /= n;
    }
    Py_RETURN_NONE;
}

PyObject* is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Quaternion.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Reading only, so a shared borrow suffices. Only finiteness is tested, not unit norm: (0, 0,
    // 0, 2) is valid.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Quaternion& q = value_of<Quaternion>(self);
    return PyBool_FromLong(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                           std::isfinite(q.w));
}

// Per-component 1e-9 tolerance with no normalisation or sign handling. So (0, 0, 0, 1) and (0, 0,
// 0, -1), one rotation, compare unequal.
bool equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Quaternion*>(a);
    const auto& r = *static_cast<const Quaternion*>(b);
    return within(l.x, r.x, 1e-9) && within(l.y, r.y, 1e-9) && within(l.z, r.z, 1e-9) &&
           within(l.w, r.w, 1e-9);
}

// Quaternion() with no arguments is the identity because omitted parameters take these values.
const Quaternion kDefaults{0.0, 0.0, 0.0, 1.0};

const Param kParams[] = {
    {"x", f64(), offsetof(Quaternion, x)},
    {"y", f64(), offsetof(Quaternion, y)},
    {"z", f64(), offsetof(Quaternion, z)},
    {"w", f64(), offsetof(Quaternion, w)},
};

// All four components are writable. A single assignment can leave the quaternion off unit norm
// until normalize is called.
const Field kFields[] = {
    {"x", f64(), offsetof(Quaternion, x), Access::ReadWrite, "v", "X component"},
    {"y", f64(), offsetof(Quaternion, y), Access::ReadWrite, "v", "Y component"},
    {"z", f64(), offsetof(Quaternion, z), Access::ReadWrite, "v", "Z component"},
    {"w", f64(), offsetof(Quaternion, w), Access::ReadWrite, "v", "W (scalar) component"},
};

const ReprArg kRepr[] = {
    {offsetof(Quaternion, x), f64()},
    {offsetof(Quaternion, y), f64()},
    {offsetof(Quaternion, z), f64()},
    {offsetof(Quaternion, w), f64()},
};

// identity and from_euler are static. normalize changes self in place and returns None.
const PyMethodDef kMethods[] = {
    static_method("identity", identity, "identity()\n--\n\nThe identity rotation (0, 0, 0, 1)."),
    static_method("from_euler", from_euler,
                  "from_euler(roll=0.0, pitch=0.0, yaw=0.0)\n--\n\n"
                  "Quaternion from roll, pitch and yaw in radians (rotation about z, then y, then x)."),
    method("normalize", normalize,
           "normalize($self)\n--\n\nScale to unit norm in place; a zero quaternion is left unchanged."),
    method("is_valid", is_valid, "is_valid($self)\n--\n\nTrue when all four components are finite."),
};

}  // namespace

const MsgClass PyQuaternion{
    .record = record_info<Quaternion>(),
    .doc = "Quaternion(x=0.0, y=0.0, z=0.0, w=1.0)\n--\n\nQuaternion orientation (x, y, z, w)\n\n"
           "Quaternion() is the identity rotation.\n\n"
           "Example:\n    q = Quaternion.from_euler(yaw=math.pi / 2)",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Quaternion({:.3}, {:.3}, {:.3}, {:.3})",
    .repr_args = kRepr,
    .equals = equals,
    .methods = kMethods,
};

}  // namespace tavik::py
