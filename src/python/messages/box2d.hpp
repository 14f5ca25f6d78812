// What the two BoundingBox2D classes (the message class and the perception
// one) compute alike from a box: centre, area, IoU, tuples, and a box from
// its centre. Single precision, one rounding per operation.
#pragma once

#include <Python.h>

#include "messages/detection.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_convert.hpp"

namespace tavik::py::box2d {

using msg::BoundingBox2D;

inline PyObject* center_x(const BoundingBox2D& b) { return PyFloat_FromDouble(b.x + b.width * 0.5f); }
inline PyObject* center_y(const BoundingBox2D& b) { return PyFloat_FromDouble(b.y + b.height * 0.5f); }
inline PyObject* area(const BoundingBox2D& b) { return PyFloat_FromDouble(b.width * b.height); }
inline PyObject* iou(const BoundingBox2D& b, const BoundingBox2D& other) { return PyFloat_FromDouble(b.iou(other)); }

inline PyObject* as_tuple(const BoundingBox2D& b) {
    return Py_BuildValue("(dddd)", double{b.x}, double{b.y}, double{b.width}, double{b.height});
}

inline PyObject* as_xyxy(const BoundingBox2D& b) {
    const float right = b.x + b.width, bottom = b.y + b.height;
    return Py_BuildValue("(dddd)", double{b.x}, double{b.y}, double{right}, double{bottom});
}

// The arguments (cx, cy, width, height) of `from_center`, as the box they
// describe; false with the argument error set.
inline bool from_center_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, BoundingBox2D* out) {
    static const char* const names[] = {"cx", "cy", "width", "height"};
    static const ArgSpec sig("BoundingBox2D.from_center()", names, 4);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return false;
    float v[4];
    for (int i = 0; i < 4; ++i)
        if (!convert_arg(a[i], f32(), &v[i], names[i])) return false;
    *out = BoundingBox2D{v[0] - v[2] * 0.5f, v[1] - v[3] * 0.5f, v[2], v[3]};
    return true;
}

}  // namespace tavik::py::box2d
