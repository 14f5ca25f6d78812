// The Python class `Image`: an image whose pixels live in the global pool,
// exchanged with numpy without copies. image.cpp holds the class and its
// pixel members, image_array.cpp the array side (import, export, indexing,
// arithmetic).
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "memory/image.hpp"
#include "python/arrays/pool_value_classes.hpp"

namespace tavik::py {

bool is_image(PyObject* o);

// The encoding of a name ("rgb8", "GREY", "yuyv", ...); ValueError naming the
// valid ones otherwise.
std::optional<ImageEncoding> parse_encoding(std::string_view text);
// The encoding of an array's dimensions and numpy dtype name; ValueError
// when none applies.
std::optional<ImageEncoding> infer_encoding(std::span<const uint64_t> shape, std::string_view dtype_name);

// The arrays an encoding takes, "uint8 (H, W, 3)".
std::string array_form(ImageEncoding e);

// A new image in the global pool; RuntimeError "Failed to create Image: ..."
// when the pool or the allocation refuses.
std::optional<Image> create_image(uint32_t width, uint32_t height, ImageEncoding encoding);

// Members of image_array.cpp.
PyObject* image_from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* image_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* image_add(PyObject* a, PyObject* b);
PyObject* image_subtract(PyObject* a, PyObject* b);
PyObject* image_multiply(PyObject* a, PyObject* b);
PyObject* image_divide(PyObject* a, PyObject* b);

}  // namespace tavik::py
