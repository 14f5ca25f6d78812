// `Image` and numpy: import by copy (from_numpy, from_bytes), zero-copy
// export (to_numpy, __array_interface__), and arithmetic into new Tensors.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "python/arrays/image.hpp"
#include "python/arrays/pool_value.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/thread_end.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// Returns nullptr, so a caller can raise and return in one statement; from_numpy also uses it just
// to raise, then adds a parameter note before returning.
PyObject* raise_value(const std::string& text) {
    raise_text(PyExc_ValueError, text);
    return nullptr;
}

// The element size by which from_numpy reports a size mismatch.
uint64_t encoding_element_bytes(ImageEncoding e) { return element_size(encoding_dtype(e)); }

// numpy.<name>(numpy.asarray(left), right) as a new Tensor; NotImplemented
// when the image is on the right.
PyObject* arithmetic(PyObject* left, PyObject* right, const char* name) {
    // Python passes the operands to this slot in their written order, whichever one is the image.
    // An image on the right therefore arrives as `right` and is declined here, and the operation
    // falls to the other operand or fails with TypeError.
    if (!is_image(left)) Py_RETURN_NOTIMPLEMENTED;
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    // asarray reads the image's array export, so numpy works on the pool pixels in place; only the
    // result is new memory.
    nb::object array = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "asarray", "O", left); }));
    if (!array) return nullptr;
    nb::object r =
        nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), name, "OO", array.ptr(), right); }));
    if (!r) return nullptr;
    // The result keeps numpy's promotion rules: dividing a uint8 image gives float64, so the
    // Tensor's element type can differ from the image's.
    return tensor_from_numpy(r.ptr());
}

}  // namespace

// Reads the array's shape and dtype through numpy, settles the encoding, allocates the image, then
// copies the bytes in; each failure returns nullptr with the Python error set.
PyObject* image_from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array", "encoding"};
    static const ArgSpec sig("Image.from_numpy()", names, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::string_view> given;
    // An absent encoding and None both leave `given` empty, which selects inference from the
    // array.
    if (a[1] && a[1] != Py_None) {
        std::string_view text;
        if (!arg_utf8(a[1], &text, "encoding")) return nullptr;
        given = text;
    }
    ArrayFacts facts;
    if (!array_facts(a[0], facts)) return nullptr;
    const auto& shape = facts.shape;
    if (shape.size() != 2 && shape.size() != 3)
        return raise_value(fmt::format(
            "Expected array with 2 or 3 dimensions (H, W) or (H, W, C), got shape {}", shape_text(shape)));
    // Both first dimensions must fit in uint32 before the casts below; the rank test above
    // guarantees that there are two.
    if (!first_dims_fit(shape, "Height", "Width")) return nullptr;
    auto encoding = given ? parse_encoding(*given) : infer_encoding(shape, facts.dtype_name);
    if (!encoding) {
        // parse_encoding or infer_encoding has already raised; the note points at the argument
        // that decided the encoding.
        add_param_note(given ? "encoding" : "array");
        return nullptr;
    }
    const auto height = static_cast<uint32_t>(shape[0]);
    const auto width = static_cast<uint32_t>(shape[1]);
    auto image = create_image(width, height, *encoding);
    if (!image) return nullptr;
    ArrayBytes bytes;
    if (!bytes.read(facts.array.ptr())) return nullptr;
    const uint64_t n = bytes.bytes().size();
    // The pool's allocation is the reference, and the array must match it byte for byte. For
    // example, a 480x640 image with 3 one-byte channels holds 921600 bytes, so a (480, 640) uint8
    // array, which gives 307200, is refused.
    if (n != image->inner().size) {
        raise_value(fmt::format("Array data size ({}) doesn't match image size ({} = {}x{}x{}x{}): encoding '{}' "
                                "takes {} arrays, got a {} array of shape {}",
                                n, image->inner().size, height, width, encoding_channels(*encoding),
                                encoding_element_bytes(*encoding), encoding_name(*encoding), array_form(*encoding),
                                sys::escape_control_chars(facts.dtype_name), shape_text(shape)));
        add_param_note("array");
        return nullptr;
    }
    auto copied = image->copy_from(bytes.bytes());
    if (!copied) return raise_value(fmt::format("Cannot copy the array into the image: {}", copied.error().to_string()));
    return wrap_image(std::move(*image));
}

PyObject* image_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"data", "height", "width", "encoding"};
    static const ArgSpec sig("Image.from_bytes()", names, 3);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    if (!PyBytes_Check(a[0])) {
        not_an_instance(a[0], "PyBytes");
        add_param_note("data");
        return nullptr;
    }
    uint32_t height = 0;
    uint32_t width = 0;
    // Without an encoding argument, the bytes are read as rgb8.
    std::string_view text = "rgb8";
    if (!convert_arg(a[1], u32(), &height, "height") || !convert_arg(a[2], u32(), &width, "width")) return nullptr;
    if (a[3] && !arg_utf8(a[3], &text, "encoding")) return nullptr;
    auto encoding = parse_encoding(text);
    if (!encoding) return nullptr;
    auto image = create_image(width, height, *encoding);
    if (!image) return nullptr;
    const auto n = static_cast<uint64_t>(PyBytes_GET_SIZE(a[0]));
    // Only the total byte count is checked; height and width are not compared with any structure
    // in the data.
    if (n != image->inner().size)
        return raise_value(fmt::format("Data size ({}) doesn't match image size ({})", n, image->inner().size));
    auto copied = image->copy_from({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[0])), n});
    if (!copied) return raise_value(fmt::format("Cannot copy the data into the image: {}", copied.error().to_string()));
    return wrap_image(std::move(*image));
}

PyObject* image_add(PyObject* a, PyObject* b) { return arithmetic(a, b, "add"); }
PyObject* image_subtract(PyObject* a, PyObject* b) { return arithmetic(a, b, "subtract"); }
PyObject* image_multiply(PyObject* a, PyObject* b) { return arithmetic(a, b, "multiply"); }
PyObject* image_divide(PyObject* a, PyObject* b) { return arithmetic(a, b, "divide"); }

}  // namespace tavik::py
