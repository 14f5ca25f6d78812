// Vector3: a direction or rate in three dimensions.
#include <cmath>

#include "messages/geometry.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Vector3;

// Gives the Vector3 stored inside a wrapped object. Each caller in this file takes a borrow on
// `self` first, so every read or write through it happens under that borrow.
Vector3& self_value(PyObject* self) { return value_of<Vector3>(self); }

// Static method, so the first parameter is ignored. The ArgSpec names no parameters, so
// `match_args` gets no output array, and the method returns a freshly wrapped (0, 0, 0).
PyObject* zero(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Vector3.zero()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap(PyVector3, Vector3{0.0, 0.0, 0.0});
}

// Only reads, so a shared borrow is enough. The length is the square root of the sum of squares:
// (3, 4, 0) gives sqrt(9 + 16 + 0) = 5.0.
PyObject* magnitude(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Vector3.magnitude()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Vector3& v = self_value(self);
    return PyFloat_FromDouble(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
}

// Writes the components in place, so it needs the exclusive borrow rather than a shared one.
PyObject* normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Vector3.normalize()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Vector3& v = self_value(self);
    double m = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The cut-off is on the length itself. (0, 0, 2) has m = 2 and becomes (0, 0, 1), while
    // (1e-13, 0, 0) has m = 1e-13, at or below 1e-12, and is left alone.
    if (m > 1e-12) {  // false for NaN too: the vector stays as it is
        v.x /= m;
        v.y /= m;
        v.z /= m;
    }
    Py_RETURN_NONE;
}

// Builds a new object and leaves `self` untouched, hence the shared borrow.
PyObject* normalized(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Vector3.normalized()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Vector3& v = self_value(self);
    double s = v.x * v.x + v.y * v.y + v.z * v.z;
    Vector3 out{0.0, 0.0, 0.0};
    // The test is on the squared length against zero, not on a threshold, so it differs from
    // normalize(). (1e-13, 0, 0) has s = 1e-26 > 0 and gives (1, 0, 0), while (1e-200, 0, 0) has s
    // underflowing to 0 and gives (0, 0, 0).
    if (s > 0) {  // false after underflow to zero and for NaN
        double n = std::sqrt(s);
        out = Vector3{v.x / n, v.y / n, v.z / n};
    }
    return wrap(PyVector3, out);
}

// The dot product is the sum of the componentwise products: (1, 2, 3)·(4, 5, 6) = 4 + 10 + 18 =
// 32. It is reached through `with_other` in the method table, which passes both vectors.
PyObject* dot_product(const Vector3& v, const Vector3& o) {
    return PyFloat_FromDouble(v.x * o.x + v.y * o.y + v.z * o.z);
}

// Worked case: (1, 0, 0) × (0, 1, 0) = (0·0 − 0·1, 0·0 − 1·0, 1·1 − 0·0) = (0, 0, 1).
PyObject* cross_product(const Vector3& v, const Vector3& o) {
    return wrap(PyVector3, Vector3{v.y * o.z - v.z * o.y, v.z * o.x - v.x * o.z, v.x * o.y - v.y * o.x});
}

// Takes untyped pointers because the class descriptor stores it generically. Both pointers must
// point at Vector3 records, and all three components must pass `within` with 1e-9.
bool equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Vector3*>(a);
    const auto& r = *static_cast<const Vector3*>(b);
    return within(l.x, r.x, 1e-9) && within(l.y, r.y, 1e-9) && within(l.z, r.z, 1e-9);
}

// Value-initialised, so x, y and z start at 0.0, matching the `Vector3(x=0.0, y=0.0, z=0.0)`
// signature in the doc.
const Vector3 kDefaults{};

// Constructor keywords are written straight into the record at these offsets. `.required` is 0
// below, so all three are optional.
const Param kParams[] = {
    {"x", f64(), offsetof(Vector3, x)},
    {"y", f64(), offsetof(Vector3, y)},
    {"z", f64(), offsetof(Vector3, z)},
};

const Field kFields[] = {
    {"x", f64(), offsetof(Vector3, x), Access::ReadWrite, "v", "X component"},
    {"y", f64(), offsetof(Vector3, y), Access::ReadWrite, "v", "Y component"},
    {"z", f64(), offsetof(Vector3, z), Access::ReadWrite, "v", "Z component"},
};

// Three entries, in order, for the three `{:.3}` slots of the repr template.
const ReprArg kRepr[] = {
    {offsetof(Vector3, x), f64()},
    {offsetof(Vector3, y), f64()},
    {offsetof(Vector3, z), f64()},
};

const PyMethodDef kMethods[] = {
    static_method("zero", zero, "zero()\n--\n\nThe zero vector (0, 0, 0)."),
    method("magnitude", magnitude, "magnitude($self)\n--\n\nEuclidean length sqrt(x*x + y*y + z*z)."),
    method("normalize", normalize,
           "normalize($self)\n--\n\nScale to unit length in place; a vector of length 1e-12 or less "
           "is left unchanged."),
    method("normalized", normalized,
           "normalized($self)\n--\n\nA new unit vector in the same direction; (0, 0, 0) when the "
           "squared length is zero."),
    method("dot", with_other<"Vector3.dot()", Vector3, PyVector3, dot_product>,
           "dot($self, other)\n--\n\nDot product with another Vector3."),
    method("cross", with_other<"Vector3.cross()", Vector3, PyVector3, cross_product>,
           "cross($self, other)\n--\n\nCross product with another Vector3, as a new Vector3."),
};

}  // namespace

// Unlike the other message classes shown, this one has no topic name.
const MsgClass PyVector3{
    .record = record_info<Vector3>(),
    .doc = "Vector3(x=0.0, y=0.0, z=0.0)\n--\n\n3D vector\n\n"
           "A direction or rate in three dimensions (x, y, z as floats).\n\n"
           "Example:\n    v = Vector3(3.0, 4.0, 0.0)\n    v.magnitude()  # 5.0",
    .topic_name = nullptr,
    .defaults = &kDefaults,
    .params = kParams,
    .required = 0,
    .fields = kFields,
    .repr_template = "Vector3({:.3}, {:.3}, {:.3})",
    .repr_args = kRepr,
    .equals = equals,
    .methods = kMethods,
};

}  // namespace tavik::py
