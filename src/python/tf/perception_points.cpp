// Points, landmarks and COCO keypoint indices of the perception submodule.
#include <cmath>

#include <fmt/format.h>

#include "python/kit/import_gate.hpp"
#include "python/kit/thread_end.hpp"
#include "python/tf/perception.hpp"

namespace tavik::py {
namespace {

// Value held by PointXYZRGB; each colour channel defaults to 255, matching the class docstring.
struct PointRGB {
    float x = 0, y = 0, z = 0;
    std::uint8_t r = 255, g = 255, b = 255;
};

// Value held by Landmark: a 2D position, a visibility score that defaults to 1.0, and an unsigned
// keypoint index.
struct LandmarkValue {
    float x = 0, y = 0, visibility = 1.0f;
    std::uint32_t index = 0;
};

// Optional float arguments named `names`, kept at their defaults when absent.
bool floats(PyObject* const* a, const char* const* names, float* const* out, int n) {
    // A null slot in `a` means the argument was not passed, so the matching output keeps whatever
    // the caller initialised it to; the first failed conversion stops the loop with the Python
    // error set.
    for (int i = 0; i < n; ++i)
        if (a[i] && !arg(a[i], f32(), out[i], names[i])) return false;
    return true;
}

// ---- PointXYZ -------------------------------------------------------------------------------
PyObject* point_new(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "z"};
    // The trailing 0 is the count of required parameters, matching the docstring, where all three
    // coordinates default to 0.0.
    static const ArgSpec sig("PointXYZ.__new__()", names, 0);
    PyObject* a[3];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    Point3f p;
    float* out[] = {&p.x, &p.y, &p.z};
    if (!floats(a, names, out, 3)) return nullptr;
    return box(kPointXYZ, p);
}

PyObject* px(const Point3f& p) { return PyFloat_FromDouble(p.x); }
PyObject* py(const Point3f& p) { return PyFloat_FromDouble(p.y); }
PyObject* pz(const Point3f& p) { return PyFloat_FromDouble(p.z); }
// Computed in float and then widened to double; e.g. (3, 4, 0) gives 5.0.
PyObject* distance(const Point3f& p) { return PyFloat_FromDouble(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z)); }
PyObject* point_tuple(const Point3f& p) { return Py_BuildValue("(ddd)", double{p.x}, double{p.y}, double{p.z}); }

PyObject* distance_to(const Point3f& p, const Point3f& o) {
    // Euclidean distance in 3D; e.g. (1, 1, 1) to (1, 4, 5) gives sqrt(0 + 9 + 16) = 5.
    const float dx = p.x - o.x, dy = p.y - o.y, dz = p.z - o.z;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy + dz * dz));
}

PyObject* to_numpy(const Point3f& p) {
    // numpy is imported only when this method is called, so the rest of the class works without
    // it; if the import fails, null is returned with the import error set.
    nb::object numpy = nb::steal(import_module("numpy"));
    if (!numpy.is_valid()) return nullptr;
    // The coordinates pass through a three-element Python list of doubles, which numpy.array turns
    // into a one-dimensional array of length 3.
    nb::object list = nb::steal(Py_BuildValue("[ddd]", double{p.x}, double{p.y}, double{p.z}));
    if (!list.is_valid()) return nullptr;
    return call_python([&] { return PyObject_CallMethod(numpy.ptr(), "array", "O", list.ptr()); });
}

PyObject* point_repr(const Point3f& p) {
    // Each coordinate is formatted by f32_fixed with precision 3.
    return utf8_str(fmt::format("PointXYZ({}, {}, {})", f32_fixed(p.x, 3), f32_fixed(p.y, 3), f32_fixed(p.z, 3)));
}

// Every entry has a getter and a null setter, so x, y and z are read-only from Python.
const PyGetSetDef kPointGetSet[] = {
    {"x", value_getter<Point3f, px>, nullptr, nullptr, nullptr},
    {"y", value_getter<Point3f, py>, nullptr, nullptr, nullptr},
    {"z", value_getter<Point3f, pz>, nullptr, nullptr, nullptr},
};

// value_reader and value_with_other adapt the plain functions above into Python methods; the
// quoted string is the method's qualified name.
const PyMethodDef kPointMethods[] = {
    method("distance", value_reader<"PointXYZ.distance()", Point3f, distance>,
           "distance($self)\n--\n\nDistance from origin"),
    method("distance_to", value_with_other<"PointXYZ.distance_to()", Point3f, kPointXYZ, distance_to>,
           "distance_to($self, other)\n--\n\nDistance to another point"),
    method("as_tuple", value_reader<"PointXYZ.as_tuple()", Point3f, point_tuple>,
           "as_tuple($self)\n--\n\nConvert to tuple"),
    method("to_numpy", value_reader<"PointXYZ.to_numpy()", Point3f, to_numpy>,
           "to_numpy($self)\n--\n\nConvert to numpy array (requires numpy)"),
};

// The repr slot adapts point_repr through value_slot, which passes it the Point3f stored in the
// object.
const PyType_Slot kPointSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<Point3f, point_repr>)}};

// ---- PointXYZRGB ----------------------------------------------------------------------------
PyObject* rgb_new(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "z", "r", "g", "b"};
    // No parameter is required; the docstring defaults are the same as the PointRGB member
    // defaults.
    static const ArgSpec sig("PointXYZRGB.__new__()", names, 0);
    PyObject* a[6];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    PointRGB p;
    float* out[] = {&p.x, &p.y, &p.z};
    // Only the first three names line up with float outputs; the colour slots 3 to 5 are handled
    // separately because they convert with u8() rather than f32().
    if (!floats(a, names, out, 3)) return nullptr;
    std::uint8_t* colour[] = {&p.r, &p.g, &p.b};
    for (int i = 0; i < 3; ++i)
        if (a[3 + i] && !arg(a[3 + i], u8(), colour[i], names[3 + i])) return nullptr;
    return box(kPointXYZRGB, p);
}

PyObject* rx(const PointRGB& p) { return PyFloat_FromDouble(p.x); }
PyObject* ry(const PointRGB& p) { return PyFloat_FromDouble(p.y); }
PyObject* rz(const PointRGB& p) { return PyFloat_FromDouble(p.z); }
// Channels come back as Python ints, unlike the float coordinates.
PyObject* rr(const PointRGB& p) { return PyLong_FromLong(p.r); }
PyObject* rg(const PointRGB& p) { return PyLong_FromLong(p.g); }
PyObject* rb(const PointRGB& p) { return PyLong_FromLong(p.b); }
PyObject* rgb(const PointRGB& p) { return Py_BuildValue("(iii)", int{p.r}, int{p.g}, int{p.b}); }
// Builds a new PointXYZ from the coordinates only; the colour is dropped.
PyObject* xyz(const PointRGB& p) { return box(kPointXYZ, Point3f{p.x, p.y, p.z}); }

PyObject* rgb_repr(const PointRGB& p) {
    return utf8_str(fmt::format("PointXYZRGB({}, {}, {}, rgb=({}, {}, {}))", f32_fixed(p.x, 3), f32_fixed(p.y, 3),
                                f32_fixed(p.z, 3), p.r, p.g, p.b));
}

const PyGetSetDef kRgbGetSet[] = {
    {"x", value_getter<PointRGB, rx>, nullptr, nullptr, nullptr},
    {"y", value_getter<PointRGB, ry>, nullptr, nullptr, nullptr},
    {"z", value_getter<PointRGB, rz>, nullptr, nullptr, nullptr},
    {"r", value_getter<PointRGB, rr>, nullptr, nullptr, nullptr},
    {"g", value_getter<PointRGB, rg>, nullptr, nullptr, nullptr},
    {"b", value_getter<PointRGB, rb>, nullptr, nullptr, nullptr},
};

const PyMethodDef kRgbMethods[] = {
    method("rgb", value_reader<"PointXYZRGB.rgb()", PointRGB, rgb>, "rgb($self)\n--\n\nGet RGB as tuple"),
    method("xyz", value_reader<"PointXYZRGB.xyz()", PointRGB, xyz>, "xyz($self)\n--\n\nGet XYZ as PointXYZ"),
};

const PyType_Slot kRgbSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<PointRGB, rgb_repr>)}};

// ---- Landmark -------------------------------------------------------------------------------
PyObject* landmark_new(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "visibility", "index"};
    // x and y are required; visibility and index fall back to 1.0 and 0 when omitted.
    static const ArgSpec sig("Landmark.__new__()", names, 2);
    PyObject* a[4];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    LandmarkValue l;
    float* out[] = {&l.x, &l.y, &l.visibility};
    // names[0..2] line up with the three float outputs; the fourth name, index, is converted on
    // its own as an unsigned 32-bit value.
    if (!floats(a, names, out, 3)) return nullptr;
    if (a[3] && !arg(a[3], u32(), &l.index, "index")) return nullptr;
    return box(kLandmark, l);
}

PyObject* lx(const LandmarkValue& l) { return PyFloat_FromDouble(l.x); }
PyObject* ly(const LandmarkValue& l) { return PyFloat_FromDouble(l.y); }
PyObject* lvis(const LandmarkValue& l) { return PyFloat_FromDouble(l.visibility); }
PyObject* lindex(const LandmarkValue& l) { return PyLong_FromUnsignedLong(l.index); }

// The comparison is inclusive: visibility 0.5 with threshold 0.5 counts as visible.
bool is_visible(const LandmarkValue& l, float threshold) { return l.visibility >= threshold; }

// Distance in the x-y plane only; visibility and index are ignored. E.g. (0, 0) to (3, 4) gives 5.
PyObject* landmark_distance(const LandmarkValue& l, const LandmarkValue& o) {
    const float dx = l.x - o.x, dy = l.y - o.y;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy));
}

PyObject* landmark_repr(const LandmarkValue& l) {
    // Position is printed with precision 1 and visibility with precision 2.
    return utf8_str(fmt::format("Landmark({}, {}, vis={}, idx={})", f32_fixed(l.x, 1), f32_fixed(l.y, 1),
                                f32_fixed(l.visibility, 2), l.index));
}

const PyGetSetDef kLandmarkGetSet[] = {
    {"x", value_getter<LandmarkValue, lx>, nullptr, nullptr, nullptr},
    {"y", value_getter<LandmarkValue, ly>, nullptr, nullptr, nullptr},
    {"visibility", value_getter<LandmarkValue, lvis>, nullptr, nullptr, nullptr},
    {"index", value_getter<LandmarkValue, lindex>, nullptr, nullptr, nullptr},
};

// value_threshold_test wraps the two-argument predicate is_visible so that it can be called with a
// threshold from Python.
const PyMethodDef kLandmarkMethods[] = {
    method("is_visible", value_threshold_test<"Landmark.is_visible()", LandmarkValue, is_visible>, "is_visible($self, threshold)\n--\n\nCheck if landmark is visible"),
    method("distance_to", value_with_other<"Landmark.distance_to()", LandmarkValue, kLandmark, landmark_distance>, "distance_to($self, other)\n--\n\nDistance to another landmark"),
};

const PyType_Slot kLandmarkSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<LandmarkValue, landmark_repr>)}};

// ---- COCOPose ---------------------------------------------------------------------------------

}  // namespace

// Each ValueClass ties a stored C++ type to its constructor and its method, attribute and slot
// tables; these objects are what the perception submodule's registration exports.
const ValueClass kPointXYZ = value_class<Point3f>("PointXYZ", "PointXYZ(x=0.0, y=0.0, z=0.0)\n--\n\n3D point (x, y, z)",
                                                  point_new, kPointMethods, kPointGetSet, kPointSlots);

const ValueClass kPointXYZRGB = value_class<PointRGB>(
    "PointXYZRGB", "PointXYZRGB(x=0.0, y=0.0, z=0.0, r=255, g=255, b=255)\n--\n\n3D point with RGB color", rgb_new,
    kRgbMethods, kRgbGetSet, kRgbSlots);

const ValueClass kLandmark = value_class<LandmarkValue>(
    "Landmark", "Landmark(x, y, visibility=1.0, index=0)\n--\n\n2D landmark/keypoint for pose estimation",
    landmark_new, kLandmarkMethods, kLandmarkGetSet, kLandmarkSlots);

// Only its class attributes; the indices are added by the submodule's
// registration.
const ValueClass kCOCOPose = value_class<NoValue>("COCOPose", "COCO keypoint indices", nullptr);

}  // namespace tavik::py
