// BoundingBox2D of the perception submodule: (x, y, width, height) in single
// precision, all arithmetic one rounding per operation.
#include <fmt/format.h>

#include "core/format.hpp"
#include "python/messages/box2d.hpp"
#include "python/tf/perception.hpp"

namespace tavik::py {

// These helpers are declared in perception.hpp and shared by every perception class.
std::string f32_text(float v) { return display_float(v); }
// The float is widened to double before formatting.
std::string f32_fixed(float v, int decimals) { return fixed_float(static_cast<double>(v), decimals); }
// The "replace" error handler turns invalid UTF-8 into U+FFFD rather than failing. Null is
// returned only with a Python error set.
PyObject* utf8_str(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"); }

namespace {

// All four arguments are optional (zero required). Any argument that is absent stays 0, and each
// given one is narrowed to a float through f32().
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "width", "height"};
    static const ArgSpec sig("BoundingBox2D.__new__()", names, 0);
    PyObject* a[4];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    float v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        if (a[i] && !arg(a[i], f32(), &v[i], names[i])) return nullptr;
    return box(kBoundingBox2D, Box2D{v[0], v[1], v[2], v[3]});
}

// The getters widen the stored float to a Python float. Widening is exact, but the value shows
// float rounding, so a box built with x=0.1 reads back as 0.10000000149011612.
PyObject* get_x(const Box2D& b) { return PyFloat_FromDouble(b.x); }
PyObject* get_y(const Box2D& b) { return PyFloat_FromDouble(b.y); }
PyObject* get_width(const Box2D& b) { return PyFloat_FromDouble(b.width); }
PyObject* get_height(const Box2D& b) { return PyFloat_FromDouble(b.height); }
using namespace box2d;

// Parsing the center arguments and converting them to a corner box are both delegated to
// from_center_args.
PyObject* from_center(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Box2D b;
    if (!from_center_args(args, nargs, kwnames, &b)) return nullptr;
    return box(kBoundingBox2D, b);
}

// Each field is rounded to one decimal, so a box (1.5, 2, 3, 4) prints as BoundingBox2D(x=1.5,
// y=2.0, w=3.0, h=4.0).
PyObject* repr(const Box2D& b) {
    return utf8_str(fmt::format("BoundingBox2D(x={}, y={}, w={}, h={})", f32_fixed(b.x, 1), f32_fixed(b.y, 1),
                                f32_fixed(b.width, 1), f32_fixed(b.height, 1)));
}

// Every setter is null, so a box cannot be changed from Python. center_x, center_y and area are
// recomputed from the four fields on each read.
const PyGetSetDef kGetSet[] = {
    {"x", value_getter<Box2D, get_x>, nullptr, nullptr, nullptr},
    {"y", value_getter<Box2D, get_y>, nullptr, nullptr, nullptr},
    {"width", value_getter<Box2D, get_width>, nullptr, nullptr, nullptr},
    {"height", value_getter<Box2D, get_height>, nullptr, nullptr, nullptr},
    {"center_x", value_getter<Box2D, center_x>, nullptr, "Get center x coordinate", nullptr},
    {"center_y", value_getter<Box2D, center_y>, nullptr, "Get center y coordinate", nullptr},
    {"area", value_getter<Box2D, area>, nullptr, "Get area", nullptr},
};

// iou takes a second BoundingBox2D through value_with_other. The conversion methods return new
// tuples built from the stored floats.
const PyMethodDef kMethods[] = {
    static_method("from_center", from_center,
                  "from_center(cx, cy, width, height)\n--\n\nCreate from center coordinates (YOLO format)"),
    method("iou", value_with_other<"BoundingBox2D.iou()", Box2D, kBoundingBox2D, iou>, "iou($self, other)\n--\n\nIntersection over union with another box"),
    method("as_tuple", value_reader<"BoundingBox2D.as_tuple()", Box2D, as_tuple>,
           "as_tuple($self)\n--\n\nConvert to tuple (x, y, w, h)"),
    method("as_xyxy", value_reader<"BoundingBox2D.as_xyxy()", Box2D, as_xyxy>,
           "as_xyxy($self)\n--\n\nConvert to xyxy format (x1, y1, x2, y2)"),
};

// repr is the only slot; no comparison or hash slot is given here.
const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<Box2D, repr>)}};

}  // namespace

// Binds the constructor, methods, getters and slots into the class object that the module
// registers.
const ValueClass kBoundingBox2D = value_class<Box2D>(
    "BoundingBox2D", "BoundingBox2D(x=0.0, y=0.0, width=0.0, height=0.0)\n--\n\n2D bounding box (x, y, width, height)",
    construct, kMethods, kGetSet, kSlots);

}  // namespace tavik::py
