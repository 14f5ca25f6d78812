// The methods of the Python TransformFrame, one file per group: construction,
// registration and writes (transform_frame.cpp), lookups and waits
// (transform_frame_lookup.cpp), introspection and exports
// (transform_frame_report.cpp).
#pragma once

#include <Python.h>

#include <string>

#include "python/tf/transform.hpp"

namespace tavik::py::frame_methods {

// The tree an object holds (a handle: copies share the tree).
inline tf::TransformFrame& tree(PyObject* self) { return unbox<tf::TransformFrame>(self); }

// A str argument; false with the argument error naming `param`.
inline bool name_arg(PyObject* o, std::string* out, const char* param) { return arg_string(o, out, param); }

#define TAVIK_FRAME_METHOD(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
// Lookups and waits.
TAVIK_FRAME_METHOD(tf);
TAVIK_FRAME_METHOD(tf_at);
TAVIK_FRAME_METHOD(tf_at_strict);
TAVIK_FRAME_METHOD(tf_at_with_tolerance);
TAVIK_FRAME_METHOD(tf_by_id);
TAVIK_FRAME_METHOD(can_transform);
TAVIK_FRAME_METHOD(can_transform_at);
TAVIK_FRAME_METHOD(can_transform_at_with_tolerance);
TAVIK_FRAME_METHOD(transform_point);
TAVIK_FRAME_METHOD(transform_vector);
TAVIK_FRAME_METHOD(is_stale);
TAVIK_FRAME_METHOD(time_since_last_update);
TAVIK_FRAME_METHOD(wait_for_transform);
TAVIK_FRAME_METHOD(wait_for_transform_async);
// Introspection and exports.
TAVIK_FRAME_METHOD(has_frame);
TAVIK_FRAME_METHOD(frame_id);
TAVIK_FRAME_METHOD(frame_name);
TAVIK_FRAME_METHOD(parent);
TAVIK_FRAME_METHOD(children);
TAVIK_FRAME_METHOD(all_frames);
TAVIK_FRAME_METHOD(frame_count);
TAVIK_FRAME_METHOD(frame_info);
TAVIK_FRAME_METHOD(frame_info_all);
TAVIK_FRAME_METHOD(frame_chain);
TAVIK_FRAME_METHOD(format_tree);
TAVIK_FRAME_METHOD(frames_as_dot);
TAVIK_FRAME_METHOD(frames_as_yaml);
TAVIK_FRAME_METHOD(stats);
TAVIK_FRAME_METHOD(validate);
#undef TAVIK_FRAME_METHOD


}  // namespace tavik::py::frame_methods
