// The Python classes over pool-backed values: `Image`, `PointCloud` and
// `DepthImage` (each in its own file). What the module registration and the
// pool-backed topic kinds need of them.
#pragma once

#include <Python.h>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "python/kit/kit.hpp"

namespace tavik::py {

// The type objects, created on first use; nullptr with the error set.
PyTypeObject* image_type();
PyTypeObject* pointcloud_type();
PyTypeObject* depth_image_type();

// A new object of the class owning `value`; nullptr with the error set.
PyObject* wrap_image(Image&& value);
PyObject* wrap_pointcloud(PointCloud&& value);
PyObject* wrap_depth_image(DepthImage&& value);

// Registration, each exported in its place.
void register_image(nb::module_& m);
void register_pointcloud(nb::module_& m);
void register_depth_image(nb::module_& m);

}  // namespace tavik::py
