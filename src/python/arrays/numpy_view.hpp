// Zero-copy numpy arrays over memory that a Python object owns, built with
// numpy's C API: the array that numpy.asarray(owner) builds from the owner's
// array interface (same shape, element type, strides, address and flags,
// writable, the owner as its base), without making and parsing the
// interface's dictionary on every call.
//
// numpy is still imported at run time, on the first call that builds an
// array (through kit/import_gate.hpp); an import failure reaches the caller
// as numpy.asarray's would.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "memory/tensor.hpp"

namespace tavik::py {

// The memory an array is to view: `ndim` extents and byte strides, the
// element type and the address of the first byte in this process.
struct ArrayLayout {
    size_t ndim = 0;
    uint64_t shape[kMaxTensorDims]{};
    uint64_t strides[kMaxTensorDims]{};
    TensorDtype dtype = TensorDtype::Float32;
    uint64_t address = 0;
};

// The stride an array is given for a dimension of `extent` elements with the
// descriptor's byte `stride`: that stride, but 0 where the array never steps
// along the dimension (one element or none there, or none in the whole
// array: `empty`) and the stride lies beyond the signed range arrays read
// strides in. A descriptor from another process may claim any stride there;
// one the array steps by is checked with its claim.
inline uint64_t array_stride(uint64_t extent, uint64_t stride, bool empty) noexcept {
    return (extent <= 1 || empty) && stride > static_cast<uint64_t>(INT64_MAX) ? 0 : stride;
}

// Whether numpy_array_over can build the array of `layout` itself: an
// element type numpy has (not bfloat16), no extent of 0, every extent and
// stride within numpy's index range, and an address. Other layouts go through
// numpy.asarray of the owner.
bool builds_directly(const ArrayLayout& layout) noexcept;

// A writable numpy array over `layout`, holding a new reference to `owner`
// as its base; `layout` must satisfy builds_directly. nullptr with the error
// set (numpy's import error included).
PyObject* numpy_array_over(PyObject* owner, const ArrayLayout& layout);

}  // namespace tavik::py
