// Point3: a position in metres.
#include <cmath>

#include "messages/geometry.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Point3;

// A static method that takes no arguments.
PyObject* origin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Point3.origin()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap(PyPoint3, Point3{0.0, 0.0, 0.0});
}

// Called through with_other, which supplies the second Point3. Example: (1, 1, 1) to (4, 5, 1)
// gives sqrt(9 + 16 + 0) = 5.
PyObject* distance(const Point3& p, const Point3& o) {
    double dx = p.x - o.x;
    double dy = p.y - o.y;
    double dz = p.z - o.z;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy + dz * dz));
}

// Equality hook: two points match only when each of the three coordinate pairs passes within with
// a tolerance of 1e-9.
bool equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Point3*>(a);
    const auto& r = *static_cast<const Point3*>(b);
    return within(l.x, r.x, 1e-9) && within(l.y, r.y, 1e-9) && within(l.z, r.z, 1e-9);
}

// All zero, so Point3() is the origin.
const Point3 kDefaults{};

const Param kParams[] = {
    {"x", f64(), offsetof(Point3, x)},
    {"y", f64(), offsetof(Point3, y)},
    {"z", f64(), offsetof(Point3, z)},
};

// The coordinates are writable through the same offsets that the constructor parameters use.
const Field kFields[] = {
    {"x", f64(), offsetof(Point3, x), Access::ReadWrite, "v", "X coordinate (metres)"},
    {"y", f64(), offsetof(Point3, y), Access::ReadWrite, "v", "Y coordinate (metres)"},
    {"z", f64(), offsetof(Point3, z), Access::ReadWrite, "v", "Z coordinate (metres)"},
};

const ReprArg kRepr[] = {
    {offsetof(Point3, x), f64()},
    {offsetof(Point3, y), f64()},
    {offsetof(Point3, z), f64()},
};

const PyMethodDef kMethods[] = {
    static_method("origin", origin, "origin()\n--\n\nThe origin (0, 0, 0)."),
    method("distance_to", with_other<"Point3.distance_to()", Point3, PyPoint3, distance>,
           "distance_to($self, other)\n--\n\nEuclidean distance to another Point3, in metres."),
};

}  // namespace

// No topic name is given, and equals supplies the comparison between two Point3 values.
const MsgClass PyPoint3{
    .record = record_info<Point3>(),
    .doc = "Point3(x=0.0, y=0.0, z=0.0)\n--\n\n3D point\n\n"
           "A position in metres.\n\n"
           "Example:\n    Point3(0, 0, 0).distance_to(Point3(1, 2, 2))  # 3.0",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Point3({:.3}, {:.3}, {:.3})",
    .repr_args = kRepr,
    .equals = equals,
    .methods = kMethods,
};

}  // namespace tavik::py
