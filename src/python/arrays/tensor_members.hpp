// The members of `Tensor` defined outside tensor.cpp, which assembles the type.
#pragma once

#include <Python.h>

#include "python/kit/msg_args.hpp"
#include "python/kit/msg_method.hpp"

namespace tavik::py {

// tensor_array.cpp
PyObject* tensor_from_numpy_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The two interface members have a getter's (self, closure) signature, so they are read as
// attributes, not called.
PyObject* tensor_array_interface(PyObject* self, void*);
PyObject* tensor_cuda_array_interface(PyObject* self, void*);
PyObject* tensor_numpy_method(PyObject* self, PyObject*);
PyObject* tensor_torch(PyObject* self, PyObject*);
PyObject* tensor_cpu(PyObject* self, PyObject*);
// cuda, like from_numpy, takes vectorcall arguments; numpy, torch and cpu take none.
PyObject* tensor_cuda(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// tensor_view.cpp
PyObject* tensor_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// reshape gets its positional arguments as one tuple, either several ints or a single sequence,
// which reshape_dims in tensor_view.cpp reads.
PyObject* tensor_reshape(PyObject* self, PyObject* args);
PyObject* tensor_flatten(PyObject* self, PyObject*);
PyObject* tensor_squeeze(PyObject* self, PyObject*);
PyObject* tensor_unsqueeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_transpose(PyObject* self, void*);
PyObject* tensor_getitem(PyObject* self, PyObject* key);
// setitem returns 0 on success and -1 with the error set.
int tensor_setitem(PyObject* self, PyObject* key, PyObject* value);
PyObject* tensor_tolist(PyObject* self, PyObject*);

// tensor_math.cpp
PyObject* tensor_add(PyObject* a, PyObject* b);
PyObject* tensor_subtract(PyObject* a, PyObject* b);
PyObject* tensor_multiply(PyObject* a, PyObject* b);
PyObject* tensor_divide(PyObject* a, PyObject* b);
PyObject* tensor_negative(PyObject* a);
// Each of the six comparison ops maps to numpy's element-wise function; any other op gives
// NotImplemented.
PyObject* tensor_richcompare(PyObject* a, PyObject* b, int op);
// The reductions: numpy's method `name` of the array, with no axis or with
// the one argument `dim`, as a Tensor of at least one dimension.
PyObject* numpy_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const ArgSpec& sig, const char* name);
// The one keyword of every reduction; when it is left out, the reduction runs over the whole
// array.
inline constexpr const char* kReductionParams[] = {"dim"};
template <FunctionName Fn, FunctionName Name>
PyObject* tensor_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each instantiation builds its own static ArgSpec on first call, with 0 so that dim is
    // optional, and passes Name.text as the numpy method to call.
    static const ArgSpec sig(Fn.text, kReductionParams, 0);
    return numpy_reduction(self, args, nargs, kwnames, sig, Name.text);
}
// These return a view of the same slot when the element type already matches, else a converted
// copy.
PyObject* tensor_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_to_float32(PyObject* self, PyObject*);
PyObject* tensor_to_float16(PyObject* self, PyObject*);
PyObject* tensor_to_int32(PyObject* self, PyObject*);
PyObject* tensor_to_uint8(PyObject* self, PyObject*);

}  // namespace tavik::py
