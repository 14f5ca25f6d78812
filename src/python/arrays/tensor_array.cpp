// `Tensor` and the array libraries: the one-copy import from numpy, the
// zero-copy export through numpy's array interface, numpy() (the array numpy
// builds from that interface, made directly) and torch() over it, and the
// device moves.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "python/arrays/numpy_view.hpp"
#include "python/arrays/tensor.hpp"
#include "python/arrays/tensor_convert.hpp"
#include "python/arrays/tensor_members.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_method.hpp"
#include "python/kit/thread_end.hpp"

namespace tavik::py {
namespace {

// This build has no CUDA: a host tensor can reach a device only through
// torch, and a tensor whose descriptor names a device cannot be read at all.
constexpr const char* kDeviceTensor =
    "CUDA support not compiled. The tensor names a CUDA device, and this build, whose tensor pools hold host memory "
    "only, cannot copy from one";
constexpr const char* kNoCuda =
    "CUDA support not compiled. Tensor pools hold host memory only; for a copy on a CUDA device use torch: "
    "t.torch().cuda()";
// Why such a tensor has no numpy view, and what works instead.
constexpr const char* kNoHostView =
    "The tensor names a CUDA device, and this build, whose tensor pools hold host memory only, cannot read one (nor "
    "can .cpu() or torch here); have its sender send a CPU tensor instead";

// What an export hands to numpy: the descriptor, its address, whether it
// reads any byte, and a handle holding a slot reference of its own (the pin).
struct Export {
    Tensor desc;
    uint64_t address = 0;
    bool empty = false;
    std::optional<TensorHandle> pin;
};

// The checks of an export, under a shared borrow: a live tensor whose shape
// and strides stay inside its own bytes, on the CPU, whose slot still holds
// its allocation (a reference is taken for the pin), and whose bytes have an
// address in this process.
bool prepare_export(PyObject* self, Export& out) {
    LiveTensor h(self, kHandleReleased, kExposeToNumpy);
    if (!h) return false;
    const Tensor& t = h->tensor();
    if (t.device_kind == 1) {
        raise_text(PyExc_TypeError, fmt::format("Cannot create numpy array from CUDA tensor. {}", kNoHostView));
        return false;
    }
    const bool empty = std::find(t.shape, t.shape + t.dims(), 0) != t.shape + t.dims();
    auto pin = retain_handle(h->pool(), t);
    if (!pin) {
        const std::string text = fmt::format(
            "Cannot export the tensor: its pool slot can no longer be referenced ({})", pin.error().to_string());
        raise_text(PyExc_RuntimeError, text);
        return false;
    }
    uint8_t* address = h->pool()->data_ptr(t);
    if (!empty) {
        // The slot check proves the bytes are this allocation's and mapped here.
        auto bytes = h->pool()->data_slice_mut(t);
        if (!bytes) {
            const std::string text =
                fmt::format("Cannot export the tensor: {}", bytes.error().to_string());
            raise_text(PyExc_ValueError, text);
            return false;
        }
        address = bytes->data();
        if (address == nullptr) {
            PyErr_SetString(PyExc_ValueError, "Cannot export the tensor: its data has no address in this process");
            return false;
        }
    }
    out.desc = t;
    out.address = reinterpret_cast<uintptr_t>(address);
    out.empty = empty;
    out.pin.emplace(std::move(pin).value());
    return true;
}

// Stores the export's pin in place of the previous one: the arrays built
// from any earlier export hold this object, and so this pin, which
// references the same slot.
bool store_pin(PyObject* self, Export& e) {
    ExclusiveBorrow borrow(self);
    if (!borrow) return false;
    replace_pin(*as_tensor(self), std::move(*e.pin));
    return true;
}

// The layout numpy reads from the export's interface.
ArrayLayout layout_of(const Export& e) {
    ArrayLayout l;
    l.ndim = e.desc.dims();
    for (size_t i = 0; i < l.ndim; ++i) {
        l.shape[i] = e.desc.shape[i];
        l.strides[i] = array_stride(l.shape[i], e.desc.strides[i], e.empty);
    }
    l.dtype = e.desc.element_type();
    l.address = e.address;
    return l;
}

bool put(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* data_pair(uint64_t address) {
    PyObject* a = PyLong_FromUnsignedLongLong(address);
    if (!a) return nullptr;
    PyObject* pair = PyTuple_Pack(2, a, Py_False);
    Py_DECREF(a);
    return pair;
}

}  // namespace

// ---- export ---------------------------------------------------------------------------

PyObject* tensor_array_interface(PyObject* self, void*) {
    Export e;
    if (!prepare_export(self, e)) return nullptr;
    nb::object dict = nb::steal(PyDict_New());
    if (!dict) return nullptr;
    const Tensor& t = e.desc;
    const ArrayLayout layout = layout_of(e);
    if (!put(dict.ptr(), "shape", tuple_from(t.shape, t.dims(), Kind::U64)) ||
        !put(dict.ptr(), "typestr", PyUnicode_FromString(numpy_typestr(t.element_type()))) ||
        !put(dict.ptr(), "data", data_pair(e.address)) ||
        !put(dict.ptr(), "strides", tuple_from(layout.strides, layout.ndim, Kind::U64)) ||
        !put(dict.ptr(), "version", PyLong_FromLong(3)))
        return nullptr;
    Py_INCREF(self);
    if (!put(dict.ptr(), "__tavik_obj__", self)) return nullptr;
    if (!store_pin(self, e)) return nullptr;
    return dict.release().ptr();
}

PyObject* tensor_cuda_array_interface(PyObject* self, void*) {
    LiveTensor h(self, kHandleReleased);
    if (!h) return nullptr;
    if (h->tensor().device_kind != 1) {
        PyErr_SetString(PyExc_TypeError, "Tensor is not on CUDA device. Use __array_interface__ for CPU tensors.");
        return nullptr;
    }
    // A descriptor may claim a CUDA device, but every pool here holds host
    // memory: its address is no device pointer.
    PyErr_SetString(PyExc_RuntimeError,
                    "CUDA support not compiled: the tensor's pool holds host memory only, so there is no device "
                    "pointer to export");
    return nullptr;
}

PyObject* tensor_numpy(PyObject* self) {
    {
        LiveTensor h(self, kHandleReleased);
        if (!h) return nullptr;
        if (h->tensor().device_kind == 1) {
            raise_text(PyExc_TypeError, fmt::format("Cannot convert CUDA tensor to numpy. {}", kNoHostView));
            return nullptr;
        }
    }
    // The array numpy.asarray builds from the array interface, made here
    // directly: the same checks, the same pin, the same array.
    Export e;
    if (!prepare_export(self, e)) return nullptr;
    if (!e.empty) {
        const ArrayLayout layout = layout_of(e);
        if (builds_directly(layout)) {
            if (!store_pin(self, e)) return nullptr;
            return numpy_array_over(self, layout);
        }
    }
    e.pin.reset();
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    nb::object array = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "asarray", "O", self); }));
    if (!array) return nullptr;
    // An array over the interface has this object as its base; anything else
    // means numpy did not read the interface (a numpy that swallowed its
    // error would hand back an object array) and shares no memory.
    nb::object base = nb::steal(PyObject_GetAttrString(array.ptr(), "base"));
    if (!base) return nullptr;
    if (base.ptr() != self) {
        PyErr_SetString(PyExc_RuntimeError, "numpy did not build the array from the tensor's array interface");
        return nullptr;
    }
    return array.release().ptr();
}

PyObject* tensor_numpy_method(PyObject* self, PyObject*) { return tensor_numpy(self); }

PyObject* tensor_torch(PyObject* self, PyObject*) {
    std::optional<TensorDtype> dtype;
    {
        LiveTensor h(self, kHandleReleased, kExposeToNumpy);
        if (!h) return nullptr;
        dtype = h->tensor().element_type();
    }
    nb::object torch = nb::steal(import_module("torch"));
    if (!torch) return nullptr;
    // torch.as_tensor copies an object that offers only an array interface;
    // torch.from_numpy over the zero-copy numpy array shares its memory.
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    if (*dtype != TensorDtype::BFloat16)
        return call_python([&] { return PyObject_CallMethod(torch.ptr(), "from_numpy", "O", array.ptr()); });
    // numpy has no bfloat16: the bytes go over as int16 and are viewed back.
    nb::object as_int16 =
        nb::steal(call_python([&] { return PyObject_CallMethod(array.ptr(), "view", "s", "int16"); }));
    if (!as_int16) return nullptr;
    nb::object shared =
        nb::steal(call_python([&] { return PyObject_CallMethod(torch.ptr(), "from_numpy", "O", as_int16.ptr()); }));
    if (!shared) return nullptr;
    nb::object bf16 = nb::steal(PyObject_GetAttrString(torch.ptr(), "bfloat16"));
    if (!bf16) return nullptr;
    return call_python([&] { return PyObject_CallMethod(shared.ptr(), "view", "O", bf16.ptr()); });
}

// ---- device moves ---------------------------------------------------------------------

PyObject* tensor_cpu(PyObject* self, PyObject*) {
    LiveTensor h(self, kHandleReleased, "make a CPU tensor");
    if (!h) return nullptr;
    if (h->tensor().device_kind != 0) {
        PyErr_SetString(PyExc_RuntimeError, kDeviceTensor);
        return nullptr;
    }
    return share_slot(h->pool(), h->tensor(), "make a CPU tensor");
}

PyObject* tensor_cuda(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"device"};
    static const ArgSpec sig("Tensor.cuda()", names, 0);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view text = "cuda:0";
    if (a[0] && !arg_utf8(a[0], &text, "device")) return nullptr;
    LiveTensor h(self, kHandleReleased, "make a CUDA tensor");
    if (!h) return nullptr;
    auto device = parse_device(text);
    if (!device) return nullptr;
    const Tensor& t = h->tensor();
    if (t.device_kind == 1 && device->is_cuda() && device->index == t.device_index)
        return share_slot(h->pool(), t, "make a CUDA tensor");
    PyErr_SetString(PyExc_RuntimeError, t.device_kind == 0 ? kNoCuda : kDeviceTensor);
    return nullptr;
}

// ---- import ---------------------------------------------------------------------------

PyObject* tensor_from_numpy(PyObject* obj) {
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    nb::object array =
        nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "ascontiguousarray", "O", obj); }));
    if (!array) return nullptr;

    nb::object shape_obj = nb::steal(PyObject_GetAttrString(array.ptr(), "shape"));
    if (!shape_obj) return nullptr;
    nb::object items = nb::steal(PySequence_Fast(shape_obj.ptr(), "shape must be a sequence"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<uint64_t> shape;
    shape.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const long long d = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (d == -1 && PyErr_Occurred()) return nullptr;
        if (d < 0) {
            PyErr_SetString(PyExc_ValueError, "Tensor shape dimensions must be non-negative");
            return nullptr;
        }
        shape.push_back(static_cast<uint64_t>(d));
    }
    if (!check_rank(shape.size())) return nullptr;

    nb::object dtype_obj = nb::steal(PyObject_GetAttrString(array.ptr(), "dtype"));
    if (!dtype_obj) return nullptr;
    nb::object typestr = nb::steal(PyObject_GetAttrString(dtype_obj.ptr(), "str"));
    if (!typestr) return nullptr;
    std::string_view text;
    if (!arg_utf8(typestr.ptr(), &text, "dtype")) return nullptr;
    auto dtype = dtype_from_typestr(text);
    if (!dtype) return nullptr;

    auto pool = registry_pool(kDefaultTensorPool);
    if (!pool) return nullptr;
    nb::object tensor = nb::steal(alloc_tensor(pool, shape, *dtype, Device::cpu()));
    if (!tensor) return nullptr;
    const Tensor& desc = as_tensor(tensor.ptr())->handle->tensor();
    if (desc.size == 0) return tensor.release().ptr();

    // One block copy from the contiguous array; its buffer must hold exactly
    // the tensor's bytes. A failure drops the new tensor, giving its slot back.
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    uint8_t* dst = pool->data_ptr(desc);
    const bool fits = view.len >= 0 && static_cast<uint64_t>(view.len) == desc.size && dst != nullptr;
    if (fits) std::memcpy(dst, view.buf, desc.size);
    PyBuffer_Release(&view);
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "array data does not match the tensor's size");
        return nullptr;
    }
    return tensor.release().ptr();
}

PyObject* tensor_from_numpy_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array"};
    static const ArgSpec sig("Tensor.from_numpy()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    return tensor_from_numpy(a[0]);
}

}  // namespace tavik::py
