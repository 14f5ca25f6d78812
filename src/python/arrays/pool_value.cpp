#include "python/arrays/pool_value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "python/kit/kit.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "sys/resource_advice.hpp"

namespace tavik::py {
namespace {

PyObject* value_error(const std::string& text) {
    raise_text(PyExc_ValueError, text);
    return nullptr;
}

// `dict[key] = value`, taking over the new reference `value` (null: the
// error of the call that made it).
bool put(PyObject* dict, const char* key, PyObject* value) {
    nb::object owned = nb::steal(value);
    return owned.is_valid() && PyDict_SetItemString(dict, key, owned.ptr()) == 0;
}

PyObject* signed_tuple(std::span<const uint64_t> values) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!t) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v = PyLong_FromLongLong(static_cast<long long>(values[i]));
        if (!v) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), v);
    }
    return t;
}

}  // namespace

std::string shape_text(std::span<const uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

bool first_dims_fit(std::span<const uint64_t> shape, const char* first, const char* second) {
    for (size_t i = 0; i < 2; ++i) {
        if (shape[i] <= UINT32_MAX) continue;
        const std::string_view what = i == 0 ? first : second;
        std::string lowered(what);
        lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
        return arg_refused("array", fmt::format("{} {} exceeds u32::MAX: expected a {} of at most 4294967295, got {}",
                                                what, shape[i], lowered, shape[i]));
    }
    return true;
}

void raise_creation_failure(std::string_view kind, const TavikError& error, std::string_view causes) {
    const auto* memory = error.get_if<MemoryError>();
    const bool pool_said_why = memory != nullptr && std::holds_alternative<MemoryError::PoolExhausted>(memory->v);
    std::string text = fmt::format("Failed to create {}: {}", kind, error.to_string());
    // A resource that ran out (the address space, room in /dev/shm, ...) is
    // the cause: its advice replaces the class's usual causes.
    if (auto advice = sys::resource_advice(error.os_code()))
        text = sys::with_advice(std::move(text), *advice);
    else if (!pool_said_why)
        text += causes;
    raise_text(PyExc_RuntimeError, text);
}

void refuse_beyond(const char* kind, const char* what) {
    value_error(fmt::format("{} dimensions exceed the tensor's allocation — refusing to {}", kind, what));
}

void refuse_outside(const char* kind, const char* what) {
    value_error(fmt::format("{} data lies outside the tensor's allocation — refusing to {}", kind, what));
}

bool export_layout(const std::shared_ptr<TensorPool>& pool, const Tensor& t, std::span<const uint64_t> shape,
                   const char* kind, ArrayLayout& out) {
    // The shape lies inside the value's bytes (ValueBytes has checked the
    // value's claim); numpy reads strides as signed numbers, so none may be
    // above the largest one.
    if (shape.size() > kMaxTensorDims) {
        refuse_beyond(kind, kExposeToNumpy);
        return false;
    }
    out.ndim = shape.size();
    out.dtype = t.element_type();
    const bool empty = std::find(shape.begin(), shape.end(), 0) != shape.end();
    for (size_t i = 0; i < shape.size(); ++i) {
        out.shape[i] = shape[i];
        out.strides[i] = array_stride(shape[i], i < t.dims() ? t.strides[i] : 0, empty);
        if (out.strides[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            refuse_beyond(kind, kExposeToNumpy);
            return false;
        }
    }

    out.address = reinterpret_cast<uintptr_t>(pool->data_ptr(t));
    if (!empty) {
        // The bytes must still be this allocation's, and mapped here.
        auto data = pool->data_slice_mut(t);
        if (!data) {
            value_error(fmt::format("Cannot export the {}: {}", kind, data.error().to_string()));
            return false;
        }
        if (data->data() == nullptr) {
            value_error(fmt::format("Cannot export the {}: its data has no address in this process", kind));
            return false;
        }
        out.address = reinterpret_cast<uintptr_t>(data->data());
    }
    return true;
}

PyObject* export_dict(PyObject* self, const ArrayLayout& layout) {
    const std::span<const uint64_t> shape(layout.shape, layout.ndim);
    const std::span<const uint64_t> strides(layout.strides, layout.ndim);
    // Every value is made just before it is stored, so a failure at any step
    // leaves nothing behind: no reference to `self` (and so to its slot).
    nb::object dict = nb::steal(PyDict_New());
    if (!dict) return nullptr;
    auto data = [&]() -> PyObject* {
        nb::object address_obj = nb::steal(PyLong_FromUnsignedLongLong(layout.address));
        return address_obj ? PyTuple_Pack(2, address_obj.ptr(), Py_False) : nullptr;
    };
    if (!put(dict.ptr(), "shape", tuple_from(shape.data(), shape.size(), Kind::U64)) ||
        !put(dict.ptr(), "typestr", PyUnicode_FromString(numpy_typestr(layout.dtype))) ||
        !put(dict.ptr(), "data", data()) || !put(dict.ptr(), "strides", signed_tuple(strides)) ||
        !put(dict.ptr(), "version", PyLong_FromLong(3)) || !put(dict.ptr(), "__tavik_obj__", Py_NewRef(self)))
        return nullptr;
    return dict.release().ptr();
}

bool size_args(const ArgSpec& sig, PyObject* args, PyObject* kwargs, SizeArgs& out) {
    PyObject* a[3];
    if (!match_args(sig, args, kwargs, a)) return false;
    if (!convert_arg(a[0], u32(), &out.height, sig.names[0]) || !convert_arg(a[1], u32(), &out.width, sig.names[1]))
        return false;
    return !a[2] || arg_utf8(a[2], &out.text, sig.names[2]);
}

bool byte_sequence(PyObject* o, std::vector<uint8_t>& out, const char* param) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    if (to_vector<uint8_t>(o, Kind::U8, out)) return true;
    add_param_note(param);
    return false;
}

bool array_facts(PyObject* object, ArrayFacts& out) {
    nb::object np = nb::steal(import_numpy());
    if (!np) return false;
    out.array = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "asarray", "O", object); }));
    if (!out.array) return false;
    PyObject* array = out.array.ptr();
    nb::object shape = nb::steal(PyObject_GetAttrString(array, "shape"));
    if (!shape || !to_vector<uint64_t>(shape.ptr(), Kind::U64, out.shape)) return false;
    nb::object dtype = nb::steal(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) return false;
    // numpy answers a dtype's name in Python code.
    nb::object name = nb::steal(call_python([&] { return PyObject_GetAttrString(dtype.ptr(), "name"); }));
    if (!name) return false;
    std::string_view text;
    if (!arg_utf8(name.ptr(), &text, "dtype")) return false;
    out.dtype_name.assign(text);
    return true;
}

ArrayBytes::~ArrayBytes() {
    if (viewing_) PyBuffer_Release(&buffer_);
}

bool ArrayBytes::view(PyObject* o) {
    if (PyObject_GetBuffer(o, &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // Not C-contiguous, or no buffer: converted instead. A SystemExit or
        // KeyboardInterrupt from the object's own buffer code stays set.
        (void)clear_ordinary_error();
        return false;
    }
    // Pool data is little-endian: a format naming big-endian anywhere (a
    // field of a structured type included) is converted as numpy does it.
    const std::string_view format = buffer_.format ? buffer_.format : "B";
    if (format.find_first_of(">!") != std::string_view::npos) {
        PyBuffer_Release(&buffer_);
        return false;
    }
    viewing_ = true;
    data_ = static_cast<const uint8_t*>(buffer_.buf);
    size_ = static_cast<size_t>(buffer_.len);
    return true;
}

bool ArrayBytes::read(PyObject* array) {
    if (view(array)) return true;
    if (PyErr_Occurred()) return false;
    nb::object np = nb::steal(import_numpy());
    if (!np) return false;
    // numpy releases the interpreter lock while it copies a large array.
    nb::object contiguous =
        nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "ascontiguousarray", "O", array); }));
    if (!contiguous) return false;
    // Pool data is little-endian, whatever order the caller's array uses.
    nb::object dtype = nb::steal(PyObject_GetAttrString(contiguous.ptr(), "dtype"));
    if (!dtype) return false;
    nb::object order = nb::steal(PyObject_GetAttrString(dtype.ptr(), "byteorder"));
    if (!order) return false;
    if (PyUnicode_Check(order.ptr()) && PyUnicode_CompareWithASCIIString(order.ptr(), ">") == 0) {
        nb::object little = nb::steal(PyObject_CallMethod(dtype.ptr(), "newbyteorder", "s", "<"));
        if (!little) return false;
        contiguous = nb::steal(
            call_python([&] { return PyObject_CallMethod(contiguous.ptr(), "astype", "O", little.ptr()); }));
        if (!contiguous) return false;
    }
    keep_ = contiguous;
    if (view(contiguous.ptr())) return true;
    if (PyErr_Occurred()) return false;
    // No buffer to read in place (a structured type with big-endian fields,
    // say): the bytes numpy gives.
    keep_ = nb::steal(call_python([&] { return PyObject_CallMethod(contiguous.ptr(), "tobytes", nullptr); }));
    if (!keep_) return false;
    if (!PyBytes_Check(keep_.ptr())) {
        PyErr_SetString(PyExc_TypeError, "tobytes() did not return bytes");
        return false;
    }
    data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(keep_.ptr()));
    size_ = static_cast<size_t>(PyBytes_GET_SIZE(keep_.ptr()));
    return true;
}

}  // namespace tavik::py
