// `Tensor` arithmetic, comparisons, reductions and element-type conversion.
// numpy computes on the zero-copy array; every result is copied into a new
// tensor of the default pool, except a conversion to the element type the
// tensor already has, which is a view of the same slot.
#include <string>

#include "python/arrays/tensor.hpp"
#include "python/arrays/tensor_convert.hpp"
#include "python/arrays/tensor_members.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_method.hpp"
#include "python/kit/thread_end.hpp"

namespace tavik::py {
namespace {

// The numpy array of an operand: the zero-copy array of a Tensor, anything
// else unchanged.
nb::object operand(PyObject* o) {
    if (is_tensor(o)) return nb::steal(tensor_numpy(o));
    return nb::borrow(o);
}

PyObject* numpy_binop(PyObject* t, PyObject* other, const char* name) {
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    nb::object a = nb::steal(tensor_numpy(t));
    if (!a) return nullptr;
    nb::object b = operand(other);
    if (!b) return nullptr;
    nb::object r = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), name, "OO", a.ptr(), b.ptr()); }));
    if (!r) return nullptr;
    return tensor_from_numpy(r.ptr());
}

// An operator slot serves both operand orders; a reflected call (the tensor
// on the right) is left to the other operand.
PyObject* binary(PyObject* left, PyObject* right, const char* name) {
    if (!is_tensor(left)) Py_RETURN_NOTIMPLEMENTED;
    return numpy_binop(left, right, name);
}

}  // namespace

PyObject* numpy_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const ArgSpec& sig, const char* name) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    const bool has_dim = a[0] && a[0] != Py_None;
    int64_t dim = 0;
    if (has_dim && !convert_arg(a[0], i64(), &dim, "dim")) return nullptr;
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    nb::object r = nb::steal(call_python([&] {
        return has_dim ? PyObject_CallMethod(array.ptr(), name, "L", static_cast<long long>(dim))
                       : PyObject_CallMethod(array.ptr(), name, nullptr);
    }));
    if (!r) return nullptr;
    // A full reduction gives numpy a scalar: it becomes a one-element array.
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    nb::object r1 = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "atleast_1d", "O", r.ptr()); }));
    if (!r1) return nullptr;
    return tensor_from_numpy(r1.ptr());
}

namespace {

PyObject* astype_text(PyObject* self, std::string_view text) {
    auto dtype = parse_dtype(text);
    if (!dtype) return nullptr;
    {
        LiveTensor h(self, kTensorReleased, "convert it");
        if (!h) return nullptr;
        if (h->tensor().element_type() == *dtype) return share_slot(h->pool(), h->tensor(), "make a view");
    }
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    // numpy reads several aliases differently ("float" is float64 there), so
    // it is handed the canonical name of the parsed type.
    const std::string canonical(dtype_name(*dtype));
    nb::object target =
        nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "dtype", "s", canonical.c_str()); }));
    if (!target) return nullptr;
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    nb::object converted =
        nb::steal(call_python([&] { return PyObject_CallMethod(array.ptr(), "astype", "O", target.ptr()); }));
    if (!converted) return nullptr;
    return tensor_from_numpy(converted.ptr());
}

}  // namespace

PyObject* tensor_add(PyObject* a, PyObject* b) { return binary(a, b, "add"); }
PyObject* tensor_subtract(PyObject* a, PyObject* b) { return binary(a, b, "subtract"); }
PyObject* tensor_multiply(PyObject* a, PyObject* b) { return binary(a, b, "multiply"); }
PyObject* tensor_divide(PyObject* a, PyObject* b) { return binary(a, b, "divide"); }

PyObject* tensor_negative(PyObject* a) {
    nb::object np = nb::steal(import_numpy());
    if (!np) return nullptr;
    nb::object array = nb::steal(tensor_numpy(a));
    if (!array) return nullptr;
    nb::object r = nb::steal(call_python([&] { return PyObject_CallMethod(np.ptr(), "negative", "O", array.ptr()); }));
    if (!r) return nullptr;
    return tensor_from_numpy(r.ptr());
}

PyObject* tensor_richcompare(PyObject* a, PyObject* b, int op) {
    // Every comparison is element-wise, `!=` included.
    const char* name = nullptr;
    switch (op) {
        case Py_LT: name = "less"; break;
        case Py_LE: name = "less_equal"; break;
        case Py_EQ: name = "equal"; break;
        case Py_NE: name = "not_equal"; break;
        case Py_GT: name = "greater"; break;
        case Py_GE: name = "greater_equal"; break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    return binary(a, b, name);
}

PyObject* tensor_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"dtype"};
    static const ArgSpec sig("Tensor.astype()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view text;
    if (!arg_utf8(a[0], &text, "dtype")) return nullptr;
    return astype_text(self, text);
}

PyObject* tensor_to_float32(PyObject* self, PyObject*) { return astype_text(self, "float32"); }
PyObject* tensor_to_float16(PyObject* self, PyObject*) { return astype_text(self, "float16"); }
PyObject* tensor_to_int32(PyObject* self, PyObject*) { return astype_text(self, "int32"); }
PyObject* tensor_to_uint8(PyObject* self, PyObject*) { return astype_text(self, "uint8"); }

}  // namespace tavik::py
