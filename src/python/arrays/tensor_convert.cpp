/*
 * Translates between element-type codes, the dtype and device names users pass, and numpy's type
 * strings, raising ValueError that lists the accepted choices when a name is not recognised. It
 * also imports numpy and wraps numpy.asarray for host-only objects.
 */
#include "python/arrays/tensor_convert.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "memory/lower_ascii.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/thread_end.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// numpy's type strings and dtype names by element-type code; bfloat16 has no
// numpy counterpart and is exported as an opaque two-byte type.
constexpr std::array<const char*, kTensorDtypeCount> kTypestrs{
    "<f4", "<f8", "<f2", "<V2", "|i1", "<i2", "<i4", "<i8", "|u1", "<u2", "<u4", "<u8", "|b1"};
// Indexed by the same element-type code as kTypestrs; the bfloat16 entry is nullptr because numpy
// has no such name.
constexpr std::array<const char*, kTensorDtypeCount> kNumpyNames{
    "float32", "float64", "float16", nullptr, "int8",   "int16", "int32",
    "int64",   "uint8",   "uint16",  "uint32", "uint64", "bool"};

void raise_value_error(const std::string& text) { raise_text(PyExc_ValueError, text); }

}  // namespace

std::optional<TensorDtype> parse_dtype(std::string_view text) {
    // The core also reads "boolean"; the Python classes accept only the names
    // their error text lists.
    std::optional<TensorDtype> d;
    // Compared case-insensitively, so "Boolean" or "BOOLEAN" is refused here too, before the core
    // parser sees it.
    if (lower_ascii(text) != "boolean") d = tavik::parse_dtype(text);
    // The echoed text has its control characters escaped, so user input cannot put raw control
    // characters into the message.
    if (!d)
        raise_value_error(fmt::format(
            "Unknown dtype: '{}'. Valid dtypes: float32, float64, float16, bfloat16, int8, int16, int32, int64, "
            "uint8, uint16, uint32, uint64, bool (aliases: f32, f64, f16, bf16, i8, i16, i32, i64, u8, u16, u32, "
            "u64, float, double, half, int, long, byte)",
            sys::escape_control_chars(text)));
    return d;
}

std::optional<TensorDtype> dtype_from_typestr(std::string_view text) {
    for (uint32_t code = 0; code < kTensorDtypeCount; ++code) {
        const auto d = static_cast<TensorDtype>(code);
        // Skipping bfloat16 keeps its opaque "<V2" string from importing as bfloat16, and keeps
        // its nullptr name out of the comparison.
        if (d == TensorDtype::BFloat16) continue;
        // Only an exact match counts: "<f4" or "float32" is accepted, while "f32", ">f4" or
        // "Float32" fall through to the error.
        if (text == kTypestrs[code] || text == kNumpyNames[code]) return d;
    }
    raise_value_error(fmt::format(
        "Unsupported numpy dtype: '{}'. Supported: float32, float64, float16, int8, int16, int32, int64, uint8, "
        "uint16, uint32, uint64, bool",
        sys::escape_control_chars(text)));
    return std::nullopt;
}

std::optional<Device> parse_device(std::string_view text) {
    auto d = Device::parse(text);
    if (!d)
        raise_value_error(fmt::format(
            "Unknown device: '{}'. Valid devices: cpu, cuda, cuda:0, cuda:1, ..., metal, vulkan",
            sys::escape_control_chars(text)));
    return d;
}

const char* numpy_typestr(TensorDtype d) noexcept {
    return kTypestrs[static_cast<uint8_t>(dtype_from_code(static_cast<uint8_t>(d)))];
}

PyObject* import_numpy() { return import_module("numpy"); }

PyObject* to_numpy_impl(PyObject* obj, bool on_device, const char* kind) {
    if (on_device) {
        PyErr_Format(PyExc_TypeError, "Cannot create a numpy array from a non-CPU %s.", kind);
        return nullptr;
    }
    PyObject* np = import_numpy();
    if (!np) return nullptr;
    PyObject* array = call_python([&] { return PyObject_CallMethod(np, "asarray", "O", obj); });
    // numpy's reference is dropped whether or not asarray succeeded, so the result is asarray's
    // new reference or nullptr with its error.
    Py_DECREF(np);
    return array;
}

}  // namespace tavik::py
