// Element types and devices as the Python tensor classes read and write them:
// the names users pass, numpy's type strings, and the texts of their errors.
//
//   parse_dtype            "float32", "F32", "byte", ... (13 names, 18 aliases,
//                          any case); ValueError naming the valid ones
//   dtype_from_typestr     numpy's "<f4" or "float32" (exact, little-endian
//                          only, no bfloat16); ValueError otherwise
//   numpy_typestr          "<f4", "|b1", "<V2" (bfloat16), ...
//   parse_device           "cpu", "cuda", "gpu:3", ...; ValueError otherwise
//
// Every function that fails sets the Python error and returns nothing.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "memory/device.hpp"
#include "memory/tensor_dtype.hpp"

namespace tavik::py {

std::optional<TensorDtype> parse_dtype(std::string_view text);
std::optional<TensorDtype> dtype_from_typestr(std::string_view text);
std::optional<Device> parse_device(std::string_view text);

// numpy's type string of an element type.
const char* numpy_typestr(TensorDtype d) noexcept;

// numpy.asarray(obj) for an image, point cloud or depth image; TypeError
// "Cannot create a numpy array from a non-CPU <kind>." when `on_device`.
PyObject* to_numpy_impl(PyObject* obj, bool on_device, const char* kind);

// The numpy module (a new reference), imported on first use and cached by
// the interpreter; nullptr with ImportError set.
PyObject* import_numpy();

}  // namespace tavik::py
