// The Python class `Image`: encodings, construction, properties, pixel
// access, copies and the Tensor view, and the type object.
#include "python/arrays/image.hpp"
#include "python/arrays/tensor_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "memory/lower_ascii.hpp"
#include "python/arrays/pool_value.hpp"
#include "python/kit/kit.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

using ImageObject = PoolValueObject<Image>;

// One encoding with up to four names that select it. Empty entries are padding and parse_encoding
// skips them.
struct EncodingNames {
    ImageEncoding encoding;
    std::array<std::string_view, 4> names;  // empty entries unused
};

// One entry per encoding (kImageEncodingCount of them). Names must be unique across entries,
// because parse_encoding returns the first match. The order here sets the order of the list in
// infer_encoding's error.
constexpr std::array<EncodingNames, kImageEncodingCount> kEncodingNames{{
    {ImageEncoding::Mono8, {"mono8", "gray", "grey", "l"}},
    {ImageEncoding::Mono16, {"mono16", "gray16", "", ""}},
    {ImageEncoding::Rgb8, {"rgb8", "rgb", "", ""}},
    {ImageEncoding::Bgr8, {"bgr8", "bgr", "", ""}},
    {ImageEncoding::Rgba8, {"rgba8", "rgba", "", ""}},
    {ImageEncoding::Bgra8, {"bgra8", "bgra", "", ""}},
    {ImageEncoding::Yuv422, {"yuv422", "yuyv", "", ""}},
    {ImageEncoding::Mono32F, {"mono32f", "gray32f", "float", ""}},
    {ImageEncoding::Rgb32F, {"rgb32f", "", "", ""}},
    {ImageEncoding::BayerRggb8, {"bayer_rggb8", "bayer", "", ""}},
    {ImageEncoding::Depth16, {"depth16", "", "", ""}},
}};

PyObject* raise_runtime(const std::string& text) {
    raise_text(PyExc_RuntimeError, text);
    return nullptr;
}

PyObject* raise_value(const std::string& text) {
    raise_text(PyExc_ValueError, text);
    return nullptr;
}

// ---- construction -------------------------------------------------------------------------

PyObject* image_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"height", "width", "encoding"};
    static const ArgSpec sig("Image.__new__()", names, 2);
    // Height and width are required, and encoding defaults to "rgb8". As in create_image, width is
    // passed before height.
    SizeArgs a{0, 0, "rgb8"};
    if (!size_args(sig, args, kwargs, a)) return nullptr;
    auto encoding = parse_encoding(a.text);
    if (!encoding) return nullptr;
    auto image = create_image(a.width, a.height, *encoding);
    if (!image) return nullptr;
    return wrap_image(std::move(*image));
}

// ---- properties ---------------------------------------------------------------------------

PyObject* height_of(const Image& v) { return PyLong_FromUnsignedLong(v.height()); }
PyObject* width_of(const Image& v) { return PyLong_FromUnsignedLong(v.width()); }
// A tensor with fewer than 3 dimensions reports one channel.
PyObject* channels_of(const Image& v) {
    const Tensor& t = v.inner();
    return PyLong_FromUnsignedLong(t.dims() >= 3 ? static_cast<uint32_t>(t.shape[2]) : 1);
}
PyObject* encoding_of(const Image& v) { return str_result(encoding_name(v.encoding())); }
PyObject* step_of(const Image& v) { return PyLong_FromUnsignedLong(v.step()); }

// (height, width), with the channels when a third dimension holds more than one.
ExportShape exported_shape(const Image& v) {
    // The channels are added only when they are not 1. For example, mono8 stored as (480, 640, 1)
    // exports (480, 640), and rgb8 stored as (480, 640, 3) exports (480, 640, 3).
    const Tensor& t = v.inner();
    ExportShape shape{{v.height(), v.width()}, 2};
    if (t.dims() > 2 && static_cast<uint32_t>(t.shape[2]) != 1) shape.dims[shape.n++] = static_cast<uint32_t>(t.shape[2]);
    return shape;
}

// ---- pixels ---------------------------------------------------------------------------------

PyObject* out_of_bounds(uint32_t x, uint32_t y) { return raise_value(fmt::format("Pixel ({}, {}) out of bounds", x, y)); }

// Checks the dimension count first, so width and height are only compared when the tensor has at
// least two dimensions.
bool inside(const Image& v, uint32_t x, uint32_t y) { return v.inner().dims() >= 2 && x < v.width() && y < v.height(); }

// Returns a bytes copy of one pixel. An empty result from Image::pixel is reported as out of
// bounds.
PyObject* pixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y"};
    static const ArgSpec sig("Image.pixel()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    if (!convert_arg(a[0], u32(), &x, "x") || !convert_arg(a[1], u32(), &y, "y")) return nullptr;
    ValueBytes<Image> v(self, "read a pixel");
    if (!v) return nullptr;
    auto bytes = v->pixel(x, y);
    if (!bytes) return out_of_bounds(x, y);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
}

// Bounds are checked first, so a bad position raises. A value of the wrong length is ignored
// without an error, as the comment below notes.
PyObject* set_pixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "value"};
    static const ArgSpec sig("Image.set_pixel()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t x = 0;
    uint32_t y = 0;
    std::vector<uint8_t> value;
    if (!convert_arg(a[0], u32(), &x, "x") || !convert_arg(a[1], u32(), &y, "y") ||
        !byte_sequence(a[2], value, "value"))
        return nullptr;
    ValueBytes<Image, ExclusiveBorrow> v(self, "write a pixel");
    if (!v) return nullptr;
    if (!inside(*v, x, y)) return out_of_bounds(x, y);
    (void)v->set_pixel(x, y, value);  // a value of another length changes nothing
    Py_RETURN_NONE;
}

// Ignores the result of fill, so a value whose length does not fit raises nothing.
PyObject* fill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"value"};
    static const ArgSpec sig("Image.fill()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::vector<uint8_t> value;
    if (!byte_sequence(a[0], value, "value")) return nullptr;
    ValueBytes<Image, ExclusiveBorrow> v(self, "fill it");
    if (!v) return nullptr;
    (void)v->fill(value);
    Py_RETURN_NONE;
}

// Arguments are taken in the order x, y, w, h and converted in a loop, each with its own name in
// any error. Every failure of Image::roi is reported as a region out of bounds.
PyObject* roi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "w", "h"};
    static const ArgSpec sig("Image.roi()", names, 4);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t r[4] = {};
    for (int i = 0; i < 4; ++i)
        if (!convert_arg(a[i], u32(), &r[i], names[i])) return nullptr;
    ValueBytes<Image> v(self, "copy a region of it");
    if (!v) return nullptr;
    auto bytes = v->roi(r[0], r[1], r[2], r[3]);
    if (!bytes) return raise_value("ROI extends beyond image bounds");
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* copy_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"data"};
    static const ArgSpec sig("Image.copy_from()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Only exact bytes objects or their subclasses pass. bytearray and memoryview are refused, and
    // the note names the "data" parameter.
    if (!PyBytes_Check(a[0])) {
        not_an_instance(a[0], "PyBytes");
        add_param_note("data");
        return nullptr;
    }
    ValueBytes<Image, ExclusiveBorrow> v(self, "copy into it");
    if (!v) return nullptr;
    // PyBytes_GET_SIZE is never negative, so the cast keeps the value. The length must equal the
    // image's byte size exactly.
    const auto n = static_cast<uint64_t>(PyBytes_GET_SIZE(a[0]));
    if (n != v->inner().size)
        return raise_value(fmt::format("Data size ({}) doesn't match image size ({})", n, v->inner().size));
    auto copied = v->copy_from({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[0])), n});
    if (!copied) return raise_runtime(fmt::format("copy_from failed: {}", copied.error().to_string()));
    Py_RETURN_NONE;
}

PyObject* to_cpu(PyObject* self, PyObject*) {
    ValueBytes<Image> v(self, "copy it to the CPU");
    if (!v) return nullptr;
    // A CPU image shares its slot, with a reference of its own; any other is
    // copied into the global pool.
    auto copy = v->inner().device_kind == 0 ? retained_copy(*v) : v->to_cpu();
    if (!copy) return raise_runtime(fmt::format("to_cpu failed: {}", copy.error().to_string()));
    return wrap_image(std::move(copy).value());
}

// Holds a shared borrow while it reads the image's fields.
PyObject* image_repr(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Image& v = pool_value<Image>(self);
    return str_result(fmt::format("Image(height={}, width={}, encoding='{}', dtype='{}')", v.height(), v.width(),
                                  encoding_name(v.encoding()), dtype_name(v.inner().element_type())));
}

// ---- the type ---------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    static_method("from_numpy", image_from_numpy,
                  "from_numpy(array, encoding=None)\n--\n\nCreate an Image from a numpy array."),
    static_method("from_bytes", image_from_bytes,
                  "from_bytes(data, height, width, encoding=\"rgb8\")\n--\n\nCreate an Image from raw bytes."),
    {"to_numpy", value_to_numpy<Image, exported_shape>, METH_NOARGS, "to_numpy($self)\n--\n\nConvert to numpy array (zero-copy)."},
    method("set_frame_id", set_frame_id<"Image.set_frame_id()", Image>,
           "set_frame_id($self, id)\n--\n\nSet the frame id (at most 31 bytes are kept)."),
    method("set_timestamp_ns", set_timestamp_ns<"Image.set_timestamp_ns()", Image>,
           "set_timestamp_ns($self, ts)\n--\n\nSet the time stamp in nanoseconds."),
    {"is_cpu", read_method<Image, on_cpu<Image>>, METH_NOARGS,
     "is_cpu($self)\n--\n\nTrue if the image data is on the CPU."},
    {"is_cuda", read_method<Image, on_cuda<Image>>, METH_NOARGS,
     "is_cuda($self)\n--\n\nTrue if the image data is on a CUDA device."},
    method("pixel", pixel, "pixel($self, x, y)\n--\n\nThe bytes of the pixel at column x, row y (a copy)."),
    method("set_pixel", set_pixel, "set_pixel($self, x, y, value)\n--\n\nWrite the pixel at column x, row y."),
    method("fill", fill, "fill($self, value)\n--\n\nWrite one pixel value to every pixel."),
    method("roi", roi, "roi($self, x, y, w, h)\n--\n\nThe bytes of a rectangle of pixels, row by row."),
    method("copy_from", copy_from, "copy_from($self, data)\n--\n\nReplace every pixel byte with `data`."),
    {"to_cpu", to_cpu, METH_NOARGS,
     "to_cpu($self)\n--\n\nCopy image to CPU, returning a new CPU-backed Image.\n\n"
     "If already on CPU, returns a clone (no copy)."},
    {"as_tensor", as_tensor<Image>, METH_NOARGS,
     "as_tensor($self)\n--\n\nA tavik.Tensor over the image's pixels (zero-copy).\n\n"
     "The tensor shares the image's shared memory: writes through either are seen by the\n"
     "other, and every Tensor operation works on it."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes. Only device and is_gpu carry a docstring.
PyGetSetDef kGetSet[] = {
    {"height", read_value<Image, height_of>, nullptr, nullptr, nullptr},
    {"width", read_value<Image, width_of>, nullptr, nullptr, nullptr},
    {"channels", read_value<Image, channels_of>, nullptr, nullptr, nullptr},
    {"encoding", read_value<Image, encoding_of>, nullptr, nullptr, nullptr},
    {"dtype", read_value<Image, dtype_of<Image>>, nullptr, nullptr, nullptr},
    {"nbytes", read_value<Image, nbytes_of<Image>>, nullptr, nullptr, nullptr},
    {"step", read_value<Image, step_of>, nullptr, nullptr, nullptr},
    {"frame_id", read_value<Image, frame_id_of<Image>>, nullptr, nullptr, nullptr},
    {"timestamp_ns", read_value<Image, timestamp_of<Image>>, nullptr, nullptr, nullptr},
    {"device", read_value<Image, device_of<Image>>, nullptr, "Device string: \"cpu\" or \"cuda:0\", \"cuda:1\", etc.",
     nullptr},
    {"is_gpu", read_value<Image, on_cuda<Image>>, nullptr,
     "Alias for is_cuda() \u2014 returns True if image data is on GPU.", nullptr},
    {"__array_interface__", value_array_interface<Image, exported_shape>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Signature line in the "name(args)\n--\n\n" form that CPython turns into __text_signature__.
constexpr const char* kDoc =
    "Image(height, width, encoding=\"rgb8\")\n--\n\n"
    "TAVIK Image \u2014 zero-copy shared memory image with numpy interop.\n\n"
    "Examples:\n"
    "    img = Image(480, 640)              # RGB image in shared memory\n"
    "    img = Image.from_numpy(arr)        # copy of a numpy array\n"
    "    arr = img.to_numpy()               # numpy view, no copy";

// Beyond the slots DepthImage has, Image also maps +, -, * and / to image_add, image_subtract,
// image_multiply and image_divide.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(image_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<Image>)},
    {Py_tp_repr, reinterpret_cast<void*>(image_repr)},
    {Py_tp_str, reinterpret_cast<void*>(image_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_mp_subscript, reinterpret_cast<void*>(item_through_numpy<Image, exported_shape>)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign_through_numpy<Image, exported_shape>)},
    {Py_nb_add, reinterpret_cast<void*>(image_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(image_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(image_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(image_divide)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.Image", sizeof(ImageObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

// Shared by image_type and register_image through heap_type and export_type with kSpec.
PyObject* g_type = nullptr;

}  // namespace

// Case-insensitive search of every name of every encoding. The empty check keeps an empty text
// from matching a padding entry. With no match, it sets a ValueError naming the canonical
// encodings and returns nullopt.
std::optional<ImageEncoding> parse_encoding(std::string_view text) {
    const std::string lowered = lower_ascii(text);
    for (const EncodingNames& e : kEncodingNames)
        for (std::string_view name : e.names)
            if (!name.empty() && lowered == name) return e.encoding;
    raise_value(fmt::format(
        "Unknown encoding: '{}'. Valid: rgb8, bgr8, rgba8, bgra8, mono8, mono16, yuv422, mono32f, rgb32f, "
        "bayer_rggb8, depth16",
        sys::escape_control_chars(text)));
    return std::nullopt;
}

std::optional<ImageEncoding> infer_encoding(std::span<const uint64_t> shape, std::string_view dtype_name) {
    // A 2-D shape means one channel, and a 3-D or larger shape uses shape[2]. Fewer than 2
    // dimensions gives 0, which matches no rule and falls through to the error.
    const uint64_t channels = shape.size() == 2 ? 1 : shape.size() > 2 ? shape[2] : 0;
    if (channels == 1 && dtype_name == "uint8") return ImageEncoding::Mono8;
    if (channels == 1 && dtype_name == "uint16") return ImageEncoding::Mono16;
    if (channels == 1 && dtype_name == "float32") return ImageEncoding::Mono32F;
    // Three uint8 channels always infer rgb8, never bgr8, so BGR data needs its encoding passed
    // explicitly. For example, (480, 640, 3) uint8 gives Rgb8, and (480, 640, 4) float32 gives an
    // error.
    if (channels == 3 && dtype_name == "uint8") return ImageEncoding::Rgb8;
    if (channels == 3 && dtype_name == "float32") return ImageEncoding::Rgb32F;
    if (channels == 4 && dtype_name == "uint8") return ImageEncoding::Rgba8;
    // The error lists each encoding from kEncodingNames with the dtype and shape that array_form
    // gives it.
    std::vector<std::string> forms;
    for (const EncodingNames& e : kEncodingNames)
        forms.push_back(fmt::format("{} {}", encoding_name(e.encoding), array_form(e.encoding)));
    raise_value(fmt::format(
        "Cannot infer encoding from shape {} with dtype '{}'. Pass encoding explicitly, e.g. "
        "Image.from_numpy(arr, 'bgr8'): the encoding its data is in, or convert the array (arr.astype(...)); each "
        "encoding takes one dtype and shape: {}",
        shape_text(shape), sys::escape_control_chars(dtype_name), fmt::join(forms, ", ")));
    return std::nullopt;
}

// One channel gives "(H, W)". Three channels give "(H, W, 3)", preceded by the encoding's dtype
// name.
std::string array_form(ImageEncoding e) {
    const uint32_t c = encoding_channels(e);
    return fmt::format("{} {}", tavik::dtype_name(encoding_dtype(e)), c == 1 ? "(H, W)" : fmt::format("(H, W, {})", c));
}

// The same contract as create_depth: an empty result means a Python exception is already set.
std::optional<Image> create_image(uint32_t width, uint32_t height, ImageEncoding encoding) {
    keep_image_pool();
    auto image = Image::create(width, height, encoding);
    if (image) return std::move(image).value();
    // The encoding is a valid one by now.
    raise_creation_failure("Image", image.error(),
                           ". Common causes: dimensions must be > 0, or insufficient shared memory (check: df -h "
                           "/dev/shm)");
    return std::nullopt;
}

PyTypeObject* image_type() { return reinterpret_cast<PyTypeObject*>(heap_type(g_type, kSpec)); }

// False both when the type cannot be made and when o is not an instance of it.
bool is_image(PyObject* o) {
    PyTypeObject* type = image_type();
    return type && PyObject_TypeCheck(o, type);
}

// Returns nullptr, with the error left from heap_type, when the type object cannot be made.
PyObject* wrap_image(Image&& image) {
    PyTypeObject* type = image_type();
    return type ? wrap_value(type, std::move(image)) : nullptr;
}

void register_image(nb::module_& m) { export_type(m, "Image", g_type, kSpec); }

}  // namespace tavik::py
