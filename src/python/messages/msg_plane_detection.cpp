// PlaneDetection: one plane a*x + b*y + c*z + d = 0 found in 3D data, with a
// centre point, a normal, a confidence and an inlier count. Nothing is
// normalised; a plane whose (a, b, c) is (nearly) zero is infinitely far from
// every point.
#include <cmath>
#include <limits>

#include "messages/geometry.hpp"
#include "messages/perception.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::PlaneDetection;
using msg::Vector3;

// Offset of coefficient i, since a, b, c and d are stored as consecutive doubles.
constexpr std::size_t coefficient(int i) { return offsetof(PlaneDetection, coefficients) + sizeof(double) * i; }
constexpr std::size_t kCenter = offsetof(PlaneDetection, center);
constexpr std::size_t kNormal = offsetof(PlaneDetection, normal);

// Returns |a*x + b*y + c*z + d| divided by the length of (a, b, c), so the result is never
// negative. Example: the defaults (0, 0, 1, 0) and the point (1, 2, 3) give 3 / 1 = 3.
// Coefficients (0, 0, 2, -2) and the point (0, 0, 3) give |6 - 2| / 2 = 2.
double distance(const PlaneDetection& p, double x, double y, double z) {
    const double a = p.coefficients[0], b = p.coefficients[1], c = p.coefficients[2], d = p.coefficients[3];
    const double n = std::sqrt((a * a + b * b) + c * c);
    // A length below 1e-12 means the plane is degenerate, so infinity is returned instead of
    // dividing by a near-zero value.
    if (n < 1e-12) return std::numeric_limits<double>::infinity();
    return std::fabs(((a * x + b * y) + c * z) + d) / n;
}

// Converts the first three matched arguments, stopping at the first failure. The names are
// repeated here so each error names px, py or pz.
bool point_args(PyObject* const* a, double (&p)[3]) {
    static const char* const names[] = {"px", "py", "pz"};
    for (int i = 0; i < 3; ++i) {
        if (!arg(a[i], f64(), &p[i], names[i])) return false;
    }
    return true;
}

// The result comes from distance, so a degenerate plane gives infinity.
PyObject* distance_to_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"px", "py", "pz"};
    static const ArgSpec sig("PlaneDetection.distance_to_point()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    double p[3];
    if (!point_args(a, p)) return nullptr;
    return PyFloat_FromDouble(distance(value_of<PlaneDetection>(self), p[0], p[1], p[2]));
}

// All four arguments are required. The test itself is PlaneDetection::contains_point on the
// record, given the point as a Vector3.
PyObject* contains_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"px", "py", "pz", "tolerance"};
    static const ArgSpec sig("PlaneDetection.contains_point()", names, 4);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    double p[3];
    double tolerance = 0.0;
    if (!point_args(a, p) || !arg(a[3], f64(), &tolerance, "tolerance")) return nullptr;
    return bool_result(value_of<PlaneDetection>(self).contains_point(Vector3{p[0], p[1], p[2]}, tolerance));
}

// Getter only: the coefficients come out as a new 4-tuple of floats and cannot be set through it.
PyObject* coefficients(const PlaneDetection& p) {
    return Py_BuildValue("(dddd)", p.coefficients[0], p.coefficients[1], p.coefficients[2], p.coefficients[3]);
}

// Copies the stored Vector3 centre into a new Point3, so changing the result leaves the plane
// unchanged.
PyObject* center(const PlaneDetection& p) { return wrap(PyPoint3, msg::Point3{p.center.x, p.center.y, p.center.z}); }

// PlaneDetection::create's values, stamped when built.
int finish(void* record, std::uint64_t) {
    // Overwrites timestamp_ns with the clock and ignores the second argument.
    static_cast<PlaneDetection*>(record)->timestamp_ns = msg::stamp_now();
    return 0;
}

// The plane z = 0 through the origin, with normal +z. The stamp is cleared to 0 in the shared
// defaults.
const PlaneDetection kDefaults = [] {
    PlaneDetection p = PlaneDetection::create({0.0, 0.0, 1.0, 0.0}, Vector3{0.0, 0.0, 0.0}, Vector3{0.0, 0.0, 1.0});
    p.timestamp_ns = 0;
    return p;
}();

// Ten positional parameters in the docstring's order: the four coefficients, the centre, then the
// normal. inlier_count, confidence and plane_type have no parameter.
const Param kParams[] = {
    {"a", f64(), coefficient(0)},
    {"b", f64(), coefficient(1)},
    {"c", f64(), coefficient(2)},
    {"d", f64(), coefficient(3)},
    {"cx", f64(), kCenter + offsetof(Vector3, x)},
    {"cy", f64(), kCenter + offsetof(Vector3, y)},
    {"cz", f64(), kCenter + offsetof(Vector3, z)},
    {"nx", f64(), kNormal + offsetof(Vector3, x)},
    {"ny", f64(), kNormal + offsetof(Vector3, y)},
    {"nz", f64(), kNormal + offsetof(Vector3, z)},
};

// normal and plane_type are read-only. The centre and coefficients are exposed through kGetSet
// instead.
const Field kFields[] = {
    {"normal", nested(PyVector3), kNormal, Access::ReadOnly, "v", "Normal vector (a copy)"},
    {"inlier_count", u32(), offsetof(PlaneDetection, inlier_count), Access::ReadWrite, "v",
     "Points supporting the plane"},
    {"confidence", f32(), offsetof(PlaneDetection, confidence), Access::ReadWrite, "v", "Detection score"},
    {"plane_type", text(16), offsetof(PlaneDetection, plane_type), Access::ReadOnly, "v", "Kind of plane"},
    {"timestamp_ns", u64(), offsetof(PlaneDetection, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyGetSetDef kGetSet[] = {
    {"coefficients", computed<PlaneDetection, coefficients>, nullptr, "(a, b, c, d)", nullptr},
    {"center", computed<PlaneDetection, center>, nullptr, "A point of the plane (a copy)", nullptr},
};

// plane_type is read as text of up to 16 bytes for the first placeholder.
const ReprArg kRepr[] = {
    {offsetof(PlaneDetection, plane_type), text(16)},
    {offsetof(PlaneDetection, confidence), f32()},
    {offsetof(PlaneDetection, inlier_count), u32()},
};

const PyMethodDef kMethods[] = {
    method("distance_to_point", distance_to_point,
           "distance_to_point($self, px, py, pz)\n--\n\nSigned distance from a point to this plane."),
    method("contains_point", contains_point,
           "contains_point($self, px, py, pz, tolerance)\n--\n\n"
           "Check if a point lies on or near this plane within tolerance."),
};

}  // namespace

// Registered under the topic "plane_detection", with finish stamping each construction.
const MsgClass PyPlaneDetection{
    .record = record_info<PlaneDetection>(),
    .doc = "PlaneDetection(a=0.0, b=0.0, c=1.0, d=0.0, cx=0.0, cy=0.0, cz=0.0, nx=0.0, ny=0.0, nz=1.0)\n--\n\n"
           "Detected plane in 3D space\n\n"
           "The plane a*x + b*y + c*z + d = 0 with a point (cx, cy, cz) on it and the\n"
           "normal (nx, ny, nz); distances are |a*x + b*y + c*z + d| / |(a, b, c)|.",
    .topic_name = "plane_detection",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "PlaneDetection(type='{}', conf={:.2}, inliers={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
