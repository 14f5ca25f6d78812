// What the Python classes `Image`, `PointCloud` and `DepthImage` share: the
// object that holds one pool-backed core value (whose slot reference it keeps
// for its whole life; the value is inheritable, so a fork() child holds a
// reference of its own, see PoolBacked), the members over the value's
// descriptor (frame id, time stamp, device, element type, byte size), the
// checked access to the value's bytes (ValueBytes), the zero-copy Tensor
// view, the numpy export, and item access through numpy.
//
// A class file defines its traits and its own members; everything here is a
// template over the core value type V (tavik::Image, PointCloud, DepthImage).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "python/arrays/numpy_view.hpp"
#include "python/arrays/tensor.hpp"
#include "python/arrays/tensor_convert.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/msg_method.hpp"
#include "python/kit/msg_object.hpp"

namespace tavik::py {

template <class V>
struct PoolValueObject {
    PyObject_HEAD
    std::optional<V> value;  // present from creation to destruction
    BorrowWord borrow;  // the kit's borrow word, last in the object
};

template <class V>
V& pool_value(PyObject* o) {
    return *reinterpret_cast<PoolValueObject<V>*>(o)->value;
}

// A new object of `type` owning `value`; nullptr with the error set.
template <class V>
PyObject* wrap_value(PyTypeObject* type, V&& value) {
    static_assert(offsetof(PoolValueObject<V>, borrow) == sizeof(PoolValueObject<V>) - sizeof(BorrowWord));
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<PoolValueObject<V>*>(self);
    new (&o->value) std::optional<V>(std::move(value));
    o->value->inheritable();
    new (&o->borrow) BorrowWord(0);
    return self;
}

template <class V>
void dealloc_value(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* o = reinterpret_cast<PoolValueObject<V>*>(self);
    if (o->value) o->value->let_go();
    o->value.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

// A copy of `v` holding a slot reference of its own, or the core error when
// the slot can no longer be referenced.
template <class V>
TResult<V> retained_copy(const V& v) {
    TAVIK_TRY_VOID(v.pool()->try_retain(v.inner()));
    return V::from_owned(v.descriptor(), v.pool());
}

// A byte-sequence argument: bytes, bytearray or a sequence of ints 0 to 255
// (a str refused); false with the error and the note for `param` set.
bool byte_sequence(PyObject* o, std::vector<uint8_t>& out, const char* param);

// ---- descriptor readers ---------------------------------------------------------------

template <class V, PyObject* (*Body)(const V&)>
PyObject* read_value(PyObject* self, void* = nullptr) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(pool_value<V>(self));
}

template <class V, PyObject* (*Body)(const V&)>
PyObject* read_method(PyObject* self, PyObject*) {
    return read_value<V, Body>(self);
}

template <class V>
PyObject* frame_id_of(const V& v) {
    return str_result(v.descriptor().frame_id());
}
template <class V>
PyObject* timestamp_of(const V& v) {
    return PyLong_FromUnsignedLongLong(v.descriptor().timestamp_ns);
}
template <class V>
PyObject* device_of(const V& v) {
    return str_result(v.inner().device().to_string());
}
template <class V>
PyObject* on_cuda(const V& v) {
    return bool_result(v.inner().device_kind == 1);
}
template <class V>
PyObject* on_cpu(const V& v) {
    return bool_result(v.inner().device_kind == 0);
}
template <class V>
PyObject* nbytes_of(const V& v) {
    return PyLong_FromUnsignedLongLong(v.inner().size);
}
template <class V>
PyObject* dtype_of(const V& v) {
    return str_result(dtype_name(v.inner().element_type()));
}

// ---- metadata setters --------------------------------------------------------------------

template <FunctionName Fn, class V>
PyObject* set_frame_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"id"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view text;
    if (!arg_utf8(a[0], &text, "id")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    pool_value<V>(self).set_frame_id(text);
    Py_RETURN_NONE;
}

template <FunctionName Fn, class V>
PyObject* set_timestamp_ns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"ts"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint64_t ts = 0;
    if (!convert_arg(a[0], u64(), &ts, "ts")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    pool_value<V>(self).set_timestamp_ns(ts);
    Py_RETURN_NONE;
}

// The constructor arguments (height, width, text) of Image and DepthImage:
// two u32 and a str with a default; false with the argument error set.
struct SizeArgs {
    uint32_t height = 0;
    uint32_t width = 0;
    std::string_view text;
};
bool size_args(const ArgSpec& sig, PyObject* args, PyObject* kwargs, SizeArgs& out);

// ---- access to the bytes ----------------------------------------------------------------

// What a class says of itself: its kind ("image"), and its refusal of a CUDA
// value. Specialised by each class.
template <class V>
struct ExportTexts;
template <>
struct ExportTexts<Image> {
    static constexpr const char* kKind = "image";
    static constexpr const char* kOnCuda = "Cannot create numpy array from CUDA image. Use to_cpu() for a CPU copy.";
};
template <>
struct ExportTexts<PointCloud> {
    static constexpr const char* kKind = "point cloud";
    static constexpr const char* kOnCuda = "Cannot create numpy array from CUDA point cloud.";
};
template <>
struct ExportTexts<DepthImage> {
    static constexpr const char* kKind = "depth image";
    static constexpr const char* kOnCuda = "Cannot create numpy array from CUDA depth image.";
};

// Raises ValueError "<kind> dimensions exceed the tensor's allocation —
// refusing to <what>".
void refuse_beyond(const char* kind, const char* what);
// Raises ValueError "<kind> data lies outside the tensor's allocation —
// refusing to <what>": the bytes its descriptor names are not those of its
// slot's allocation.
void refuse_outside(const char* kind, const char* what);

// The access every member that reads or writes a value's bytes, or makes
// another object of them, takes first: the object's borrow (shared, or
// exclusive for a member that changes the object), then the check that the
// value's claim lies within its allocation (PoolBacked::within_size: the
// bytes its descriptor names inside its slot's allocation, the dimensions it
// claims inside those bytes). A value received from another process (a
// topic, a replay) may claim any place and shape: one claiming more than it
// holds is refused at once, ValueError "<kind> data lies outside the
// tensor's allocation — refusing to <what>" or "<kind> dimensions exceed the
// tensor's allocation — refusing to <what>", before any of its bytes is
// touched or any walk over its claimed pixels begins. Used like a pointer to
// the value; false with the error set.
template <class V, class Borrow = SharedBorrow>
class ValueBytes {
public:
    ValueBytes(PyObject* self, const char* what) : borrow_(self) {
        if (!borrow_) return;
        V& v = pool_value<V>(self);
        if (v.within_size())
            value_ = &v;
        else if (!v.in_allocation())
            refuse_outside(ExportTexts<V>::kKind, what);
        else
            refuse_beyond(ExportTexts<V>::kKind, what);
    }
    explicit operator bool() const { return value_ != nullptr; }
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

private:
    Borrow borrow_;
    V* value_ = nullptr;
};

// ---- tensors and arrays --------------------------------------------------------------------

// A new Tensor over the value's slot, with a reference of its own.
template <class V>
PyObject* as_tensor(PyObject* self, PyObject*) {
    static constexpr const char* kWhat = "make a tensor view";
    ValueBytes<V> v(self, kWhat);
    if (!v) return nullptr;
    return share_slot(v->pool(), v->inner(), kWhat);
}

// The shape a class exports: at most three dimensions.
struct ExportShape {
    uint64_t dims[3]{};
    size_t n = 0;
    std::span<const uint64_t> span() const noexcept { return {dims, n}; }
};

// The layout of an export of a value whose claim ValueBytes has checked:
// `shape` with the descriptor's first shape.size() byte strides, none of
// them negative (else the refusal of the class of `kind`); the value's slot
// must still hold its allocation and be mapped here. Fills `out` (an empty
// shape keeps the address the pool gives, which may be 0); false with the
// error set.
bool export_layout(const std::shared_ptr<TensorPool>& pool, const Tensor& t, std::span<const uint64_t> shape,
                   const char* kind, ArrayLayout& out);

// The array-interface dictionary of a checked layout.
PyObject* export_dict(PyObject* self, const ArrayLayout& layout);

// The checked layout of a value's export; TypeError `on_cuda` for a CUDA
// value. False with the error set.
template <class V, ExportShape (*Shape)(const V&)>
bool value_layout(PyObject* self, const char* on_cuda, ArrayLayout& out) {
    ValueBytes<V> v(self, kExposeToNumpy);
    if (!v) return false;
    if (v->inner().device_kind == 1) {
        PyErr_SetString(PyExc_TypeError, on_cuda);
        return false;
    }
    return export_layout(v->pool(), v->inner(), Shape(*v).span(), ExportTexts<V>::kKind, out);
}

// The array numpy.asarray(self) builds from the value's array interface,
// built directly where it can be (see numpy_view.hpp); `on_cuda` is the
// TypeError text for a CUDA value.
template <class V, ExportShape (*Shape)(const V&)>
PyObject* value_array(PyObject* self, const char* on_cuda) {
    ArrayLayout layout;
    if (!value_layout<V, Shape>(self, on_cuda, layout)) return nullptr;
    // The value keeps its slot for its whole life, and the array keeps the
    // value: the address stays valid for as long as the array.
    if (builds_directly(layout)) return numpy_array_over(self, layout);
    return to_numpy_impl(self, false, ExportTexts<V>::kKind);
}

// "Cannot create a numpy array from a non-CPU <kind>."
template <class V>
const char* to_numpy_on_cuda() {
    static const std::string text = std::string("Cannot create a numpy array from a non-CPU ") +
                                    ExportTexts<V>::kKind + ".";
    return text.c_str();
}

// to_numpy() of a value: TypeError for a CUDA value, else the zero-copy array.
template <class V, ExportShape (*Shape)(const V&)>
PyObject* value_to_numpy(PyObject* self, PyObject*) {
    return value_array<V, Shape>(self, to_numpy_on_cuda<V>());
}

// __array_interface__ of a value whose exported shape `Shape` gives.
template <class V, ExportShape (*Shape)(const V&)>
PyObject* value_array_interface(PyObject* self, void*) {
    ArrayLayout layout;
    if (!value_layout<V, Shape>(self, ExportTexts<V>::kOnCuda, layout)) return nullptr;
    return export_dict(self, layout);
}

// numpy.asarray(self)[key], and the assignment and deletion through the same
// view (the property's TypeError for a CUDA value).
template <class V, ExportShape (*Shape)(const V&)>
PyObject* item_through_numpy(PyObject* self, PyObject* key) {
    nb::object array = nb::steal(value_array<V, Shape>(self, ExportTexts<V>::kOnCuda));
    if (!array) return nullptr;
    return PyObject_GetItem(array.ptr(), key);
}
template <class V, ExportShape (*Shape)(const V&)>
int assign_through_numpy(PyObject* self, PyObject* key, PyObject* value) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
        return -1;
    }
    nb::object array = nb::steal(value_array<V, Shape>(self, ExportTexts<V>::kOnCuda));
    if (!array) return -1;
    return PyObject_SetItem(array.ptr(), key, value);
}

// numpy.asarray(array) (so that whatever numpy takes is taken: a torch CPU
// tensor, a list), its shape as a list of u64 and its dtype's name as text.
// False with the error set.
struct ArrayFacts {
    nb::object array;  // the numpy array the facts are of
    std::vector<uint64_t> shape;
    std::string dtype_name;
};
bool array_facts(PyObject* array, ArrayFacts& out);

// The bytes of an array as the from_numpy constructors copy them: in C order
// and little-endian, the bytes of numpy.ascontiguousarray(array).tobytes() of
// a little-endian copy. An array already laid out so is read in place through
// its buffer; any other is converted by numpy first.
class ArrayBytes {
public:
    ArrayBytes() = default;
    ~ArrayBytes();
    ArrayBytes(const ArrayBytes&) = delete;
    ArrayBytes& operator=(const ArrayBytes&) = delete;

    // Reads `array` (a numpy array); false with the error set.
    bool read(PyObject* array);
    // Valid while this object lives.
    std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    // Takes the buffer of `o` when it is C-contiguous and little-endian.
    bool view(PyObject* o);

    Py_buffer buffer_{};
    bool viewing_ = false;
    nb::object keep_;  // a converted copy the bytes lie in
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Whether the first two entries of an array's shape (two at least) fit the
// 32 bits a value holds them in; else ValueError "<First> <n> exceeds
// u32::MAX: expected a <first> of at most 4294967295, got <n>" (or <Second>)
// with the note naming `array`.
bool first_dims_fit(std::span<const uint64_t> shape, const char* first, const char* second);

// Raises RuntimeError "Failed to create {kind}: {error}" followed by what to
// do about the resource that ran out (sys::resource_advice), else by the
// class's `causes` (". Common causes: ..."), which are left out when the pool
// itself said why: it is full or fragmented.
void raise_creation_failure(std::string_view kind, const TavikError& error, std::string_view causes);

}  // namespace tavik::py
