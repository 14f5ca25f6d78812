// The Python transform classes: `Transform` (a rigid transform value),
// `TransformFrameConfig` and `TransformFrame` (a transform-frame tree), and
// the function `get_timestamp_ns`.
#pragma once

#include <Python.h>

#include "python/kit/value_class.hpp"
#include "tf/config.hpp"
#include "tf/transform.hpp"
#include "tf/transform_frame.hpp"

namespace tavik::py {

extern const ValueClass kTransform;
extern const ValueClass kTransformFrameConfig;
extern const ValueClass kTransformFrame;

// A new Transform holding a copy of `t`, unchanged.
PyObject* wrap_transform(const tf::Transform& t);

// The core value of an argument that must be a Transform.
bool arg_transform(PyObject* o, tf::Transform* out, const char* param);

// Adds Transform, TransformFrame, TransformFrameConfig and get_timestamp_ns,
// in that order.
void register_transform_classes(nb::module_& m);

}  // namespace tavik::py
