// Transform: a rigid transform (translation, then rotation quaternion x, y,
// z, w) built from translations, Euler angles or matrices, combined,
// inverted, interpolated and applied to points and vectors. Rotations given
// to the constructor and the rotation setter are normalised.
#include "python/tf/transform.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik::py {
namespace {

using tf::Transform;
using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;

// Divided by its norm; the identity rotation when the norm is at most 1e-10
// or NaN.
Quat normalised(const Quat& q) {
    // E.g. (0, 0, 0, 2) has norm 2 and becomes (0, 0, 0, 1); (1, 1, 1, 1) becomes (0.5, 0.5, 0.5,
    // 0.5).
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as !(n > 1e-10) because every comparison with NaN is false, so a NaN norm also takes
    // this branch.
    if (!(n > 1e-10)) return {0, 0, 0, 1};
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Quaternion for a rotation by roll about x, then pitch about y, then yaw about z, in x, y, z, w
// order; e.g. roll = pitch = 0, yaw = π/2 gives (0, 0, sin π/4, cos π/4).
Quat from_rpy(double roll, double pitch, double yaw) {
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    // The result is a product of unit rotations, so it is already unit length without
    // normalised().
    return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy};
}

Vec3 to_rpy(const Quat& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // Inverse of from_rpy in the same angle order; roll and yaw come from atan2 and lie in (-π,
    // π].
    const double roll = std::atan2(2 * (y * z + x * w), 1 - 2 * (x * x + y * y));
    const double s = 2 * (y * w - x * z);
    // s is sin(pitch); rounding can push |s| slightly past 1, where asin would give NaN, so pitch
    // is pinned to ±π/2 there.
    const double pitch = std::fabs(s) >= 1 ? std::copysign(M_PI / 2, s) : std::asin(s);
    const double yaw = std::atan2(2 * (x * y + z * w), 1 - 2 * (y * y + z * z));
    return {roll, pitch, yaw};
}

// Returns a new Python list holding the n values as floats.
PyObject* vec_list(const double* v, std::size_t n) { return list_from(v, n, Kind::F64); }

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"translation", "rotation"};
    static const ArgSpec sig("Transform.__new__()", names, 0);
    PyObject* a[2];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    Transform t;
    // An omitted argument or None leaves that field as Transform default-constructs it.
    if (a[0] && a[0] != Py_None && !arg_f64_array(a[0], t.translation.data(), 3, "translation")) return nullptr;
    if (a[1] && a[1] != Py_None && !arg_f64_array(a[1], t.rotation.data(), 4, "rotation")) return nullptr;
    // Normalised whether or not a rotation was passed, so [0, 0, 0, 2] is stored as [0, 0, 0, 1].
    t.rotation = normalised(t.rotation);
    return wrap_transform(t);
}

PyObject* identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The spec names no parameters, so match_args accepts only a call with no arguments.
    static const ArgSpec sig("Transform.identity()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap_transform(Transform::identity());
}

PyObject* from_translation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"translation"};
    static const ArgSpec sig("Transform.from_translation()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Transform t;
    // The rotation is left as Transform default-constructs it.
    if (!arg_f64_array(a[0], t.translation.data(), 3, "translation")) return nullptr;
    return wrap_transform(t);
}

PyObject* from_euler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"translation", "rpy"};
    static const ArgSpec sig("Transform.from_euler()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Transform t;
    double rpy[3];
    if (!arg_f64_array(a[0], t.translation.data(), 3, "translation") || !arg_f64_array(a[1], rpy, 3, "rpy"))
        return nullptr;
    // Angles are in radians; e.g. rpy [0, 0, π/2] gives rotation [0, 0, 0.7071, 0.7071].
    t.rotation = from_rpy(rpy[0], rpy[1], rpy[2]);
    return wrap_transform(t);
}

PyObject* from_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"matrix"};
    static const ArgSpec sig("Transform.from_matrix()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* rows = sequence_items(a[0]);
    if (!rows) {
        // add_param_note attaches the parameter name to the error that sequence_items left
        // pending.
        add_param_note("matrix");
        return nullptr;
    }
    // Owned from here on, so every early return below releases the row sequence.
    nb::object owned = nb::steal(rows);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    if (n != 4) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 4 (got %zd)", n);
        add_param_note("matrix");
        return nullptr;
    }
    std::array<std::array<double, 4>, 4> m{};
    // Each row must itself hold four numbers; the first row that fails aborts with its conversion
    // error.
    for (Py_ssize_t r = 0; r < 4; ++r)
        if (!arg_f64_array(PySequence_Fast_GET_ITEM(rows, r), m[static_cast<std::size_t>(r)].data(), 4, "matrix"))
            return nullptr;
    return wrap_transform(Transform::from_matrix(m));
}

PyObject* get_translation(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Returns a new list on each access, so changing that list leaves the transform unchanged;
    // assigning the attribute is what updates it.
    return vec_list(unbox<Transform>(self).translation.data(), 3);
}

int set_translation(PyObject* self, PyObject* value, void*) {
    // A null value means `del t.translation`, which is refused.
    if (!value) return refuse_delete();
    Vec3 v;
    // The value is converted before the exclusive borrow is taken, so the borrow is held only for
    // the store.
    if (!arg_f64_array(value, v.data(), 3, "value")) return -1;
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    unbox<Transform>(self).translation = v;
    return 0;
}

PyObject* get_rotation(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return vec_list(unbox<Transform>(self).rotation.data(), 4);
}

int set_rotation(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    Quat q;
    if (!arg_f64_array(value, q.data(), 4, "value")) return -1;
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    // Stored normalised, so assigning [0, 0, 0, 2] reads back as [0, 0, 0, 1], and a zero
    // quaternion reads back as the identity rotation.
    unbox<Transform>(self).rotation = normalised(q);
    return 0;
}

PyObject* to_euler(const Transform& t) {
    const Vec3 rpy = to_rpy(t.rotation);
    return vec_list(rpy.data(), 3);
}

PyObject* to_matrix(const Transform& t) {
    const double x = t.rotation[0], y = t.rotation[1], z = t.rotation[2], w = t.rotation[3];
    // Rotation matrix of the quaternion in the upper-left 3x3 block, translation in the last
    // column and [0, 0, 0, 1] as the last row; the identity quaternion gives the identity block.
    const double m[4][4] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), t.translation[0]},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), t.translation[1]},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), t.translation[2]},
        {0, 0, 0, 1},
    };
    nb::object out = nb::steal(PyList_New(4));
    if (!out.is_valid()) return nullptr;
    for (int r = 0; r < 4; ++r) {
        PyObject* row = vec_list(m[r], 4);
        if (!row) return nullptr;
        // PyList_SET_ITEM takes over the row reference; if a later row fails, `out` releases the
        // partly filled list, whose unfilled slots are still null.
        PyList_SET_ITEM(out.ptr(), r, row);
    }
    // release() hands the list reference to the caller so that `out` does not drop it.
    return out.release().ptr();
}

PyObject* inverse(const Transform& t) { return wrap_transform(t.inverse()); }

// value_with_other converts the argument as a Transform; the result is self composed with other.
PyObject* compose(const Transform& t, const Transform& other) { return wrap_transform(t.compose(other)); }

PyObject* interpolate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"other", "t"};
    static const ArgSpec sig("Transform.interpolate()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Transform other;
    double t = 0;
    // Both arguments are converted before the shared borrow is taken; t is passed on as given,
    // with no range check here.
    if (!arg_transform(a[0], &other, "other") || !arg(a[1], f64(), &t, "t")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return wrap_transform(unbox<Transform>(self).interpolate(other, t));
}

// Applies the transform to three numbers; `with_translation` adds it.
template <FunctionName Fn, FunctionName Param, bool WithTranslation>
PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {Param.text};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Vec3 v;
    if (!arg_f64_array(a[0], v.data(), 3, Param.text)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Transform& t = unbox<Transform>(self);
    Vec3 out = t.rotate(v);
    // WithTranslation is fixed at compile time: transform_point rotates and then adds the
    // translation, transform_vector only rotates. E.g. with translation [1, 0, 0] and identity
    // rotation, point [0, 1, 0] becomes [1, 1, 0] and vector [0, 1, 0] stays [0, 1, 0].
    if (WithTranslation)
        for (int i = 0; i < 3; ++i) out[i] += t.translation[i];
    return vec_list(out.data(), 3);
}

PyObject* rotation_angle(const Transform& t) {
    // Clamped to [-1, 1] so that rounding past the unit range cannot make acos return NaN; w = 1
    // gives 0, w = 0 gives π and w = -1 gives 2π.
    double w = t.rotation[3];
    if (w < -1) w = -1;
    if (w > 1) w = 1;
    return PyFloat_FromDouble(2 * std::acos(w));
}

PyObject* translation_magnitude(const Transform& t) {
    const auto& v = t.translation;
    // E.g. [3, 4, 0] gives 5.
    return PyFloat_FromDouble(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
}

// Builds "[a, b, c]" with each value in debug_float's form, for use by repr.
std::string debug_list(const double* v, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += debug_float(v[i]);
    }
    return out + "]";
}

// repr prints the stored translation and quaternion through debug_float, while str below prints
// the translation and the Euler angles in radians with precision 3.
PyObject* repr(const Transform& t) {
    return str_result(fmt::format("Transform(translation={}, rotation={})", debug_list(t.translation.data(), 3),
                                  debug_list(t.rotation.data(), 4)));
}

PyObject* str(const Transform& t) {
    const Vec3 rpy = to_rpy(t.rotation);
    return str_result(fmt::format("Transform(xyz=[{}, {}, {}], rpy=[{}, {}, {}])", fixed_float(t.translation[0], 3),
                                  fixed_float(t.translation[1], 3), fixed_float(t.translation[2], 3),
                                  fixed_float(rpy[0], 3), fixed_float(rpy[1], 3), fixed_float(rpy[2], 3)));
}

// Both attributes can be read and written; writes go through the same conversion as the
// constructor and, for rotation, the same normalisation.
const PyGetSetDef kGetSet[] = {
    {"translation", get_translation, set_translation, "Get translation [x, y, z]", nullptr},
    {"rotation", get_rotation, set_rotation, "Get rotation quaternion [x, y, z, w]", nullptr},
};

// The four static_method entries are factories called on the class; the remaining methods work on
// an instance.
const PyMethodDef kMethods[] = {
    static_method("identity", identity, "identity()\n--\n\nCreate identity transform (no translation or rotation)"),
    static_method("from_translation", from_translation,
                  "from_translation(translation)\n--\n\nCreate transform from translation only"),
    static_method("from_euler", from_euler,
                  "from_euler(translation, rpy)\n--\n\nCreate transform from Euler angles (roll, pitch, yaw) in radians"),
    static_method("from_matrix", from_matrix, "from_matrix(matrix)\n--\n\nCreate transform from 4x4 homogeneous matrix"),
    method("to_euler", value_reader<"Transform.to_euler()", Transform, to_euler>,
           "to_euler($self)\n--\n\nConvert rotation to Euler angles (roll, pitch, yaw) in radians"),
    method("to_matrix", value_reader<"Transform.to_matrix()", Transform, to_matrix>,
           "to_matrix($self)\n--\n\nConvert to 4x4 homogeneous transformation matrix (row-major)"),
    method("compose", value_with_other<"Transform.compose()", Transform, kTransform, compose>, "compose($self, other)\n--\n\nCompose this transform with another (self * other)"),
    method("inverse", value_reader<"Transform.inverse()", Transform, inverse>,
           "inverse($self)\n--\n\nGet the inverse of this transform"),
    method("interpolate", interpolate,
           "interpolate($self, other, t)\n--\n\nLinear interpolation between two transforms (SLERP for rotation)"),
    method("transform_point", apply<"Transform.transform_point()", "point", true>,
           "transform_point($self, point)\n--\n\nTransform a 3D point"),
    method("transform_vector", apply<"Transform.transform_vector()", "vector", false>,
           "transform_vector($self, vector)\n--\n\nTransform a 3D vector (rotation only, no translation)"),
    method("rotation_angle", value_reader<"Transform.rotation_angle()", Transform, rotation_angle>,
           "rotation_angle($self)\n--\n\nGet the rotation angle in radians"),
    method("translation_magnitude", value_reader<"Transform.translation_magnitude()", Transform, translation_magnitude>,
           "translation_magnitude($self)\n--\n\nGet the translation magnitude (distance)"),
};

// repr and str are separate slots, so repr() and str() give different text.
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(value_slot<Transform, repr>)},
    {Py_tp_str, reinterpret_cast<void*>(value_slot<Transform, str>)},
};

}  // namespace

const ValueClass kTransform = value_class<Transform>(
    "Transform",
    "Transform(translation=None, rotation=None)\n--\n\nPython wrapper for Transform", construct,
    kMethods, kGetSet, kSlots);

// Like arg_transform, this sits outside the anonymous namespace, so other files can use it to pass
// Transform values to and from Python.
PyObject* wrap_transform(const tf::Transform& t) { return box(kTransform, t); }

bool arg_transform(PyObject* o, tf::Transform* out, const char* param) {
    return arg_value(o, kTransform, out, param);
}

}  // namespace tavik::py
