#include "python/arrays/numpy_view.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <array>
#include <limits>

#include "python/kit/import_gate.hpp"

namespace tavik::py {
namespace {

// numpy's type number of each element type, by code; -1 for bfloat16, which
// numpy lacks (its array interface says "<V2", an opaque two-byte type).
constexpr std::array<int, kTensorDtypeCount> kTypeNumbers{
    NPY_FLOAT32, NPY_FLOAT64, NPY_FLOAT16, -1,         NPY_INT8,   NPY_INT16, NPY_INT32,
    NPY_INT64,   NPY_UINT8,   NPY_UINT16,  NPY_UINT32, NPY_UINT64, NPY_BOOL};

constexpr uint64_t kMaxIndex = static_cast<uint64_t>(std::numeric_limits<npy_intp>::max());

}  // namespace

bool builds_directly(const ArrayLayout& layout) noexcept {
    if (layout.address == 0 || layout.ndim > kMaxTensorDims) return false;
    if (kTypeNumbers[static_cast<uint8_t>(layout.dtype)] < 0) return false;
    for (size_t i = 0; i < layout.ndim; ++i)
        if (layout.shape[i] == 0 || layout.shape[i] > kMaxIndex || layout.strides[i] > kMaxIndex) return false;
    return true;
}

PyObject* numpy_array_over(PyObject* owner, const ArrayLayout& layout) {
    // Imports numpy's C API once; later calls only test that it is there.
    // numpy itself is imported first, through the gate that keeps the
    // import apart from fork() (the C API's own import would pass by it).
    if (PyArray_API == nullptr) {
        PyObject* numpy = import_module("numpy");
        if (!numpy) return nullptr;
        Py_DECREF(numpy);
    }
    if (PyArray_ImportNumPyAPI() < 0) return nullptr;
    npy_intp dims[kMaxTensorDims];
    npy_intp strides[kMaxTensorDims];
    for (size_t i = 0; i < layout.ndim; ++i) {
        dims[i] = static_cast<npy_intp>(layout.shape[i]);
        strides[i] = static_cast<npy_intp>(layout.strides[i]);
    }
    PyArray_Descr* descr = PyArray_DescrFromType(kTypeNumbers[static_cast<uint8_t>(layout.dtype)]);
    if (!descr) return nullptr;
    // The descriptor's reference goes to the array; numpy derives the
    // contiguity and alignment flags from the strides and the address.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(layout.ndim), dims, strides,
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(layout.address)),
                                           NPY_ARRAY_WRITEABLE, nullptr);
    if (!array) return nullptr;
    // The base takes the new reference, also when setting it fails.
    Py_INCREF(owner);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace tavik::py
