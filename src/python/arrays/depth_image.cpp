// The Python class `DepthImage`: float32 metres or uint16 millimetres per
// pixel in the global pool, read and written in metres, exchanged with numpy
// without copies.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "memory/lower_ascii.hpp"
#include "python/arrays/pool_value.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "python/arrays/pool_value_classes.hpp"
#include "python/kit/kit.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

using DepthObject = PoolValueObject<DepthImage>;

// Returns nullptr so that a CPython entry point can set the ValueError and return its error result
// in one statement, as in `return raise_value(...)`.
PyObject* raise_value(const std::string& text) {
    raise_text(PyExc_ValueError, text);
    return nullptr;
}

// Matching ignores ASCII case because the text is lowered first, so "MM" and "Meters" are
// accepted. Each alias maps to one of only two storage types. Unknown text sets a ValueError and
// returns nullopt. The text is escaped before it goes into the message, so control characters in
// it are not written out raw.
std::optional<TensorDtype> parse_depth_dtype(std::string_view text) {
    const std::string lowered = lower_ascii(text);
    for (std::string_view name : {"float32", "f32", "float", "meters"})
        if (lowered == name) return TensorDtype::Float32;
    for (std::string_view name : {"uint16", "u16", "mm", "millimeters"})
        if (lowered == name) return TensorDtype::UInt16;
    raise_value(fmt::format("Unknown depth dtype: '{}'. Valid: float32 (meters), uint16 (millimeters)", sys::escape_control_chars(text)));
    return std::nullopt;
}

// Takes a numpy dtype name, matched exactly and not lowered. Only "uint16" and "float32" pass; any
// other name, "int16" for example, sets a ValueError. The caller handles "float64" before it gets
// here.
std::optional<TensorDtype> infer_depth_dtype(std::string_view name) {
    if (name == "uint16") return TensorDtype::UInt16;
    if (name == "float32") return TensorDtype::Float32;
    raise_value(fmt::format("Cannot infer depth dtype from '{}'. Expected float32 or uint16.", sys::escape_control_chars(name)));
    return std::nullopt;
}

// An empty result means a Python exception is already set, so the caller only needs to return
// nullptr. The hint text is appended to whatever error DepthImage::create reports.
std::optional<DepthImage> create_depth(uint32_t width, uint32_t height, TensorDtype dtype) {
    keep_image_pool();
    auto image = DepthImage::create(width, height, dtype);
    if (image) return std::move(image).value();
    raise_creation_failure("DepthImage", image.error(),
                           ". Common causes: dimensions must be > 0, unsupported dtype (valid: float32, float64, "
                           "uint16), or insufficient shared memory (check: df -h /dev/shm)");
    return std::nullopt;
}

// Float32 storage counts as metres. depth_repr labels every other element type as millimetres.
bool in_metres(const DepthImage& v) { return v.inner().element_type() == TensorDtype::Float32; }

// Little-endian float64 values as the float32 values of `dst` (half its
// length), each rounded to the nearest float as numpy's astype rounds.
void store_as_float32(std::span<const uint8_t> src, std::span<uint8_t> dst) {
    // The count is the smaller of the two element counts, so neither span is overrun. For example,
    // 800 source bytes and 400 destination bytes give 100 values each.
    const size_t count = std::min(src.size() / sizeof(double), dst.size() / sizeof(float));
    for (size_t i = 0; i < count; ++i) {
        double d = 0;
        // memcpy reads the double from a byte buffer that may be unaligned, which a pointer cast
        // would not allow.
        std::memcpy(&d, src.data() + i * sizeof d, sizeof d);
        const auto f = static_cast<float>(d);
        std::memcpy(dst.data() + i * sizeof f, &f, sizeof f);
    }
}

// Height and width are required (the 2 in ArgSpec), and dtype defaults to "float32". The arguments
// arrive as height, width but are handed to create_depth as width, height.
PyObject* depth_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"height", "width", "dtype"};
    static const ArgSpec sig("DepthImage.__new__()", names, 2);
    SizeArgs a{0, 0, "float32"};
    if (!size_args(sig, args, kwargs, a)) return nullptr;
    auto dtype = parse_depth_dtype(a.text);
    if (!dtype) return nullptr;
    auto image = create_depth(a.width, a.height, *dtype);
    if (!image) return nullptr;
    return wrap_depth_image(std::move(*image));
}

// Always makes a new pool image and copies into it. The numpy array is not shared.
PyObject* from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array"};
    static const ArgSpec sig("DepthImage.from_numpy()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ArrayFacts facts;
    if (!array_facts(a[0], facts)) return nullptr;
    const auto& shape = facts.shape;
    // Only exact 2-D arrays pass, so an (H, W, 1) array is refused here.
    if (shape.size() != 2) return raise_value(fmt::format("Expected 2D array (H, W), got shape {}", shape_text(shape)));
    if (!first_dims_fit(shape, "Height", "Width")) return nullptr;
    // Metres in double precision are stored as float32.
    const bool doubles = facts.dtype_name == "float64";
    // float64 input is stored as float32; every other dtype must be float32 or uint16 as it
    // stands.
    std::optional<TensorDtype> dtype = TensorDtype::Float32;
    if (!doubles) {
        dtype = infer_depth_dtype(facts.dtype_name);
        if (!dtype) return nullptr;
    }
    auto image = create_depth(static_cast<uint32_t>(shape[1]), static_cast<uint32_t>(shape[0]), *dtype);
    if (!image) return nullptr;
    ArrayBytes bytes;
    if (!bytes.read(facts.array.ptr())) return nullptr;
    const std::span<const uint8_t> src = bytes.bytes();
    // Each 8-byte double becomes a 4-byte float, so float64 input stores half its bytes. For
    // example, a 480×640 float64 array has 2,457,600 bytes, and n is 1,228,800, which equals
    // 480·640·4.
    const uint64_t n = doubles ? src.size() / 2 : src.size();  // the bytes stored
    // The size is checked before anything is written, so a mismatch leaves the new image
    // untouched, and it is dropped.
    if (n != image->inner().size)
        return raise_value(
            fmt::format("Array data size ({}) doesn't match depth image size ({})", n, image->inner().size));
    // The image was just made from the pool, so a failure here is reported as an internal error
    // and not as bad input.
    auto dst = image->pool()->data_slice_mut(image->inner());
    if (!dst)
        return raise_internal(fmt::format("tensor descriptor must be valid: pool_id matches and offset is in bounds: {}",
                                          dst.error().to_string()));
    if (doubles) {
        store_as_float32(src, *dst);
    } else if (n != 0) {
        std::memcpy(dst->data(), src.data(), n);
    }
    return wrap_depth_image(std::move(*image));
}

// ---- depths ---------------------------------------------------------------------------------

PyObject* out_of_bounds(uint32_t x, uint32_t y) { return raise_value(fmt::format("Pixel ({}, {}) out of bounds", x, y)); }

// Takes a shared borrow for the read. An empty result from get_depth is the only failure here, and
// it is reported as out of bounds.
PyObject* get_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y"};
    static const ArgSpec sig("DepthImage.get_depth()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    if (!convert_arg(a[0], u32(), &x, "x") || !convert_arg(a[1], u32(), &y, "y")) return nullptr;
    ValueBytes<DepthImage> v(self, "read a depth");
    if (!v) return nullptr;
    auto depth = v->get_depth(x, y);
    if (!depth) return out_of_bounds(x, y);
    return PyFloat_FromDouble(static_cast<double>(*depth));
}

// Writing needs an exclusive borrow. Bounds are checked here, before set_depth, so an out-of-range
// pixel gives the same message as get_depth. Any other error from set_depth becomes a ValueError
// with its text.
PyObject* set_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "value"};
    static const ArgSpec sig("DepthImage.set_depth()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    float value = 0;
    if (!convert_arg(a[0], u32(), &x, "x") || !convert_arg(a[1], u32(), &y, "y") ||
        !convert_arg(a[2], f32(), &value, "value"))
        return nullptr;
    ValueBytes<DepthImage, ExclusiveBorrow> v(self, "write a depth");
    if (!v) return nullptr;
    if (v->inner().dims() < 2 || x >= v->width() || y >= v->height()) return out_of_bounds(x, y);
    auto stored = v->set_depth(x, y, value);
    if (!stored) return raise_value(stored.error().to_string());
    Py_RETURN_NONE;
}

// statistics() has three outcomes: an error becomes a ValueError, an empty optional becomes None,
// and a value becomes the (min, max, mean) tuple of doubles.
PyObject* depth_statistics(PyObject* self, PyObject*) {
    ValueBytes<DepthImage> v(self, "compute its depth statistics");
    if (!v) return nullptr;
    auto stats = v->statistics();
    if (!stats) return raise_value(stats.error().to_string());
    if (!*stats) Py_RETURN_NONE;
    const DepthStatistics& s = **stats;
    return Py_BuildValue("(ddd)", static_cast<double>(s.min), static_cast<double>(s.max), static_cast<double>(s.mean));
}

// ---- members ----------------------------------------------------------------------------------

PyObject* height_of(const DepthImage& v) { return PyLong_FromUnsignedLong(v.height()); }
PyObject* width_of(const DepthImage& v) { return PyLong_FromUnsignedLong(v.width()); }
PyObject* scale_of(const DepthImage& v) { return PyFloat_FromDouble(static_cast<double>(v.descriptor().depth_scale)); }
PyObject* meters(const DepthImage& v) { return bool_result(in_metres(v)); }
// Compares the raw dtype byte. An image stored in neither float32 nor uint16 answers False to both
// is_meters and is_millimeters.
PyObject* millimeters(const DepthImage& v) { return bool_result(v.inner().dtype == static_cast<uint8_t>(TensorDtype::UInt16)); }

// (height, width).
ExportShape exported_shape(const DepthImage& v) { return {{v.height(), v.width()}, 2}; }

// The shared borrow is held for the whole read of the value, and an empty borrow returns nullptr
// with its error.
PyObject* depth_repr(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const DepthImage& v = pool_value<DepthImage>(self);
    return str_result(fmt::format("DepthImage(height={}, width={}, dtype='{}', format={})", v.height(), v.width(),
                                  dtype_name(v.inner().element_type()), in_metres(v) ? "meters" : "millimeters"));
}

// Terminated by the all-null entry that CPython requires. to_numpy and __array_interface__ both
// use exported_shape, so both give (height, width).
PyMethodDef kMethods[] = {
    static_method("from_numpy", from_numpy,
                  "from_numpy(array)\n--\n\nCreate a DepthImage from a numpy array with shape (H, W)."),
    {"to_numpy", value_to_numpy<DepthImage, exported_shape>, METH_NOARGS, "to_numpy($self)\n--\n\n"},
    method("get_depth", get_depth, "get_depth($self, x, y)\n--\n\nGet depth at pixel (x, y) in meters."),
    method("set_depth", set_depth, "set_depth($self, x, y, value)\n--\n\nSet depth at pixel (x, y) in meters."),
    {"depth_statistics", depth_statistics, METH_NOARGS,
     "depth_statistics($self)\n--\n\nThe tuple (min, max, mean) in meters over the valid depth pixels, or None when "
     "the image contains no valid depth pixels."},
    method("set_frame_id", set_frame_id<"DepthImage.set_frame_id()", DepthImage>, "set_frame_id($self, id)\n--\n\n"),
    method("set_timestamp_ns", set_timestamp_ns<"DepthImage.set_timestamp_ns()", DepthImage>,
           "set_timestamp_ns($self, ts)\n--\n\n"),
    {"is_meters", read_method<DepthImage, meters>, METH_NOARGS, "is_meters($self)\n--\n\n"},
    {"is_millimeters", read_method<DepthImage, millimeters>, METH_NOARGS, "is_millimeters($self)\n--\n\n"},
    {"is_cpu", read_method<DepthImage, on_cpu<DepthImage>>, METH_NOARGS, "is_cpu($self)\n--\n\n"},
    {"is_cuda", read_method<DepthImage, on_cuda<DepthImage>>, METH_NOARGS, "is_cuda($self)\n--\n\n"},
    {"as_tensor", as_tensor<DepthImage>, METH_NOARGS,
     "as_tensor($self)\n--\n\nGet a tavik.Tensor view of this depth image's data (zero-copy)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so all of these attributes are read-only from Python.
PyGetSetDef kGetSet[] = {
    {"height", read_value<DepthImage, height_of>, nullptr, nullptr, nullptr},
    {"width", read_value<DepthImage, width_of>, nullptr, nullptr, nullptr},
    {"dtype", read_value<DepthImage, dtype_of<DepthImage>>, nullptr, nullptr, nullptr},
    {"nbytes", read_value<DepthImage, nbytes_of<DepthImage>>, nullptr, nullptr, nullptr},
    {"frame_id", read_value<DepthImage, frame_id_of<DepthImage>>, nullptr, nullptr, nullptr},
    {"timestamp_ns", read_value<DepthImage, timestamp_of<DepthImage>>, nullptr, nullptr, nullptr},
    {"depth_scale", read_value<DepthImage, scale_of>, nullptr, nullptr, nullptr},
    {"device", read_value<DepthImage, device_of<DepthImage>>, nullptr, nullptr, nullptr},
    {"is_gpu", read_value<DepthImage, on_cuda<DepthImage>>, nullptr, nullptr, nullptr},
    {"__array_interface__", value_array_interface<DepthImage, exported_shape>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the first line, "signature\n--\n\n" is the form CPython reads as the __text_signature__ of
// the constructor.
constexpr const char* kDoc =
    "DepthImage(height, width, dtype=\"float32\")\n--\n\n"
    "TAVIK DepthImage \u2014 zero-copy shared memory depth image with numpy interop.\n\n"
    "Examples:\n"
    "    depth = DepthImage(480, 640)              # float32, meters\n"
    "    depth = DepthImage(480, 640, \"uint16\")    # uint16, millimeters\n"
    "    depth = DepthImage.from_numpy(arr)        # copy of an (H, W) array\n"
    "    d = depth.get_depth(320, 240)             # meters, whatever the storage\n"
    "    arr = depth.to_numpy()                    # numpy view, no copy";

// repr and str share one function. Indexing and index assignment go through the numpy view with
// the (height, width) shape.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(depth_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<DepthImage>)},
    {Py_tp_repr, reinterpret_cast<void*>(depth_repr)},
    {Py_tp_str, reinterpret_cast<void*>(depth_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_mp_subscript, reinterpret_cast<void*>(item_through_numpy<DepthImage, exported_shape>)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign_through_numpy<DepthImage, exported_shape>)},
    {0, nullptr},
};

// Immutable type flags, so Python code cannot set attributes on the class itself.
PyType_Spec kSpec = {"builtins.DepthImage", sizeof(DepthObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

// Shared by depth_image_type and register_depth_image, which both pass it with kSpec to the type
// helpers.
PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* depth_image_type() { return reinterpret_cast<PyTypeObject*>(heap_type(g_type, kSpec)); }

// Returns nullptr, with the error left from heap_type, when the type object cannot be made.
PyObject* wrap_depth_image(DepthImage&& image) {
    PyTypeObject* type = depth_image_type();
    return type ? wrap_value(type, std::move(image)) : nullptr;
}

void register_depth_image(nb::module_& m) { export_type(m, "DepthImage", g_type, kSpec); }

}  // namespace tavik::py
