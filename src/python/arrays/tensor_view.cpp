// `Tensor` views and indexing: the zero-copy views (view, reshape, flatten,
// squeeze, unsqueeze, slice), each a new Tensor over the same slot with a
// reference of its own, and the members that work on the numpy array (T,
// item access and assignment, tolist).
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "python/arrays/tensor.hpp"
#include "python/arrays/tensor_members.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"

namespace tavik::py {
namespace {

// Shared by view and reshape; flatten, squeeze and unsqueeze pass failure texts of their own.
constexpr const char* kReshapeFailed =
    "Cannot reshape: tensor must be contiguous and new shape must have same number of elements";
// Given for a str argument, and for a single argument that is neither a sequence of ints nor an
// int.
constexpr const char* kReshapeArgs = "reshape expects int dimensions or a list/tuple";
constexpr const char* kNegative = "reshape dimensions must be non-negative";
constexpr const char* kMakeView = "make a view";

// Returns what raise_text gives, so a member can return it directly as its failed result.
PyObject* value_error(std::string_view text) { return raise_text(PyExc_ValueError, text); }

// The bool form for reshape_dims, whose callers test for false.
bool refuse(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    return false;
}

// The view of `h` under `shape`, or the member's ValueError `failure`. A
// shape the descriptor cannot hold is refused rather than cut, and so is an
// empty one naming more than an empty tensor may (the view would refuse
// everything asked of it).
PyObject* view_as(const TensorHandle& h, const std::vector<uint64_t>& shape, const char* failure) {
    // Counted before view() so that the message states how many dimensions were asked for.
    if (shape.size() > kMaxTensorDims) {
        const std::string text = fmt::format("{}: the new shape has {} dimensions, but a tensor holds at most {}",
                                             failure, shape.size(), kMaxTensorDims);
        return value_error(text);
    }
    // view() fails for a shape it cannot serve; the caller's own failure text is then the message
    // as it stands.
    auto v = h.tensor().view(shape);
    if (!v) return value_error(failure);
    if (!v->within_size()) {
        const std::string text = fmt::format("Cannot reshape: the new {}", empty_claim_text(shape));
        return value_error(text);
    }
    return share_slot(h.pool(), *v, kMakeView);
}

// The dimensions of reshape's positional arguments; false with the error set.
bool reshape_dims(PyObject* args, std::vector<uint64_t>& out) {
    // A single argument is either a sequence or one int: reshape((2, 3)) takes the sequence path,
    // reshape(6) the int path, and reshape(2, 3) the loop further down.
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    std::vector<long long> dims;
    if (n == 1) {
        PyObject* a = PyTuple_GET_ITEM(args, 0);
        // A str is a sequence too; it is refused at once rather than read item by item.
        if (PyUnicode_Check(a)) return refuse(kReshapeArgs);
        bool converted = false;
        if (PySequence_Check(a)) {
            if (PyObject* items = PySequence_Fast(a, "")) {
                converted = true;
                // The loop stops at the first item that is not an int, leaving converted false.
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items) && converted; ++i) {
                    const long long d = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items, i));
                    if (d == -1 && PyErr_Occurred()) converted = false;
                    else dims.push_back(d);
                }
                Py_DECREF(items);
            }
            if (!converted) {
                // An item's __index__ may run the program's code: what asks
                // to end (Ctrl+C landing in it) comes out as it is.
                if (!clear_ordinary_error()) return false;
                // Dimensions already read from a failed sequence are dropped before the argument
                // is tried as one int.
                dims.clear();
            }
        }
        if (!converted) {
            const long long d = PyLong_AsLongLong(a);
            if (d == -1 && PyErr_Occurred()) {
                if (!clear_ordinary_error()) return false;
                // Any ordinary conversion error becomes the single ValueError kReshapeArgs, so the
                // caller sees no TypeError from this path.
                return refuse(kReshapeArgs);
            }
            dims.push_back(d);
        }
    } else {
        // Here a non-int keeps its own error, and a negative is refused at once: reshape(2, -1)
        // gives kNegative, because no dimension is inferred.
        for (Py_ssize_t i = 0; i < n; ++i) {
            const long long d = PyLong_AsLongLong(PyTuple_GET_ITEM(args, i));
            if (d == -1 && PyErr_Occurred()) return false;
            if (d < 0) return refuse(kNegative);
            dims.push_back(d);
        }
    }
    // The sequence and single-int paths are checked here, so reshape((2, -1)) is refused the same
    // way.
    for (long long d : dims) {
        if (d < 0) return refuse(kNegative);
        out.push_back(static_cast<uint64_t>(d));
    }
    return true;
}

}  // namespace

PyObject* tensor_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"new_shape"};
    static const ArgSpec sig("Tensor.view()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::vector<uint64_t> shape;
    if (!shape_from_py(a[0], shape, "new_shape")) return nullptr;
    // The shape is read before the tensor is checked to be live, so a bad shape is reported even
    // for a released tensor.
    LiveTensor h(self, kHandleReleased, kMakeView);
    if (!h) return nullptr;
    return view_as(*h, shape, kReshapeFailed);
}

PyObject* tensor_reshape(PyObject* self, PyObject* args) {
    std::vector<uint64_t> shape;
    if (!reshape_dims(args, shape)) return nullptr;
    LiveTensor h(self, kTensorReleased, kMakeView);
    if (!h) return nullptr;
    return view_as(*h, shape, kReshapeFailed);
}

PyObject* tensor_flatten(PyObject* self, PyObject*) {
    LiveTensor h(self, kTensorReleased, kMakeView);
    if (!h) return nullptr;
    // Shape (2, 3, 4) gives n = 24; a tensor of no dimensions gives 1.
    uint64_t n = 1;
    for (uint64_t d : h->tensor().shape_span()) n *= d;  // an overflowing count fails the view
    return view_as(*h, {n}, "Cannot flatten: tensor must be contiguous");
}

PyObject* tensor_squeeze(PyObject* self, PyObject*) {
    LiveTensor h(self, kTensorReleased, kMakeView);
    if (!h) return nullptr;
    std::vector<uint64_t> shape;
    // Every size-1 dimension is dropped: (1, 3, 1) becomes (3).
    for (uint64_t d : h->tensor().shape_span())
        if (d != 1) shape.push_back(d);
    // When all sizes are 1, or there are none, the result is a one-element 1-d view rather than a
    // tensor of no dimensions.
    if (shape.empty()) return view_as(*h, {1}, "Cannot squeeze");
    return view_as(*h, shape, "Cannot squeeze: tensor must be contiguous");
}

PyObject* tensor_unsqueeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"dim"};
    static const ArgSpec sig("Tensor.unsqueeze()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    int64_t dim = 0;
    if (!convert_arg(a[0], i64(), &dim, "dim")) return nullptr;
    LiveTensor h(self, kTensorReleased, kMakeView);
    if (!h) return nullptr;
    // Valid dims run from -(n+1) to n: on a 2-d tensor of shape (a, b), dim -1 becomes 2 and gives
    // (a, b, 1).
    const auto n = static_cast<int64_t>(h->tensor().dims());
    if (dim < 0) dim += n + 1;  // cannot overflow: n is at most 8 and dim at least INT64_MIN
    if (dim < 0 || dim > n) {
        const std::string text = fmt::format("dim {} out of range for {}-d tensor", dim, n);
        return value_error(text);
    }
    std::vector<uint64_t> shape(h->tensor().shape_span().begin(), h->tensor().shape_span().end());
    // dim 0 puts the new 1 in front; dim n puts it after the last dimension.
    shape.insert(shape.begin() + dim, 1);
    return view_as(*h, shape, "Cannot unsqueeze: tensor must be contiguous");
}

PyObject* tensor_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"start", "end"};
    static const ArgSpec sig("Tensor.slice()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!convert_arg(a[0], u64(), &start, "start") || !convert_arg(a[1], u64(), &end, "end")) return nullptr;
    LiveTensor h(self, kHandleReleased, kMakeView);
    if (!h) return nullptr;
    // Cuts the first dimension by start and end; any range that slice_first_dim rejects gives the
    // single ValueError below.
    auto v = h->tensor().slice_first_dim(start, end);
    if (!v) return value_error("Invalid slice range");
    // Passed to share_slot directly, without view_as's rank and size checks.
    return share_slot(h->pool(), *v, kMakeView);
}

// ---- through numpy ----------------------------------------------------------------------

PyObject* tensor_transpose(PyObject* self, void*) {
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    // The result is numpy's T of the zero-copy array, a numpy object rather than a Tensor.
    return PyObject_GetAttrString(array.ptr(), "T");
}

PyObject* tensor_getitem(PyObject* self, PyObject* key) {
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    // numpy's indexing rules apply, and the result is whatever numpy returns, not a Tensor.
    return PyObject_GetItem(array.ptr(), key);
}

int tensor_setitem(PyObject* self, PyObject* key, PyObject* value) {
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return -1;
    // The assignment writes through the zero-copy array into the slot, so the tensor itself
    // changes.
    return PyObject_SetItem(array.ptr(), key, value);
}

PyObject* tensor_tolist(PyObject* self, PyObject*) {
    nb::object array = nb::steal(tensor_numpy(self));
    if (!array) return nullptr;
    // tolist goes through call_python, unlike T and the item access above.
    return call_python([&] { return PyObject_CallMethod(array.ptr(), "tolist", nullptr); });
}

}  // namespace tavik::py
