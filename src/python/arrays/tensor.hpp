// The Python class `Tensor`: a shared-memory tensor in a pool slot, with
// zero-copy exchange with numpy and torch.
//
// An object owns one slot reference through `handle` until release(), and a
// second one through `export_pin` from the first read of its array
// interface: numpy keeps the object as the base of every array it builds
// from that interface, so the pin keeps the slot alive for as long as any
// such array exists, even after release(). Every object that shares a slot
// with another (a view, cpu(), a same-type astype, an import of a
// descriptor) takes its own reference, and one that cannot take one is
// refused, so no object ever exposes a slot it does not hold. Both
// references are inheritable (see PoolBacked): a fork() child holds its own
// for every object it inherits.
//
// The members live in four files: tensor.cpp (creation, properties,
// descriptors, release, the type), tensor_array.cpp (numpy and torch),
// tensor_view.cpp (views and indexing) and tensor_math.cpp (arithmetic,
// comparisons, reductions, element-type conversion).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memory/tensor_handle.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_object.hpp"

namespace tavik::py {

struct TensorObject {
    PyObject_HEAD
    std::optional<TensorHandle> handle;
    std::optional<TensorHandle> export_pin;
    BorrowWord borrow;  // the kit's borrow word, last in the object
};

inline TensorObject* as_tensor(PyObject* o) { return reinterpret_cast<TensorObject*>(o); }

// The type object, created on first use; nullptr with the error set.
PyTypeObject* tensor_type();
// An instance of Tensor (or a subclass).
bool is_tensor(PyObject* o);

// The handle of a live object; the caller holds a shared borrow. nullptr
// with RuntimeError `released_text` set after release().
const TensorHandle* live_handle(PyObject* self, const char* released_text);

// Raises ValueError "tensor descriptor is inconsistent: <why>. Refusing to
// <what>.", where <why> says what keeps the claim of `h`, which does not lie
// within its allocation (PoolBacked::within_size), from doing so: "its offset
// and size name bytes outside the tensor's own allocation", or
// (Tensor::claim_fault) "its shape/strides address more bytes than the
// tensor's own allocation", "its shape [...] names more elements of <n> bytes
// than the tensor's own allocation of <size> bytes holds", or "its " and
// empty_claim_text (memory/tensor.hpp).
void refuse_inconsistent(const TensorHandle& h, const char* what);

// "[480, 640, 3]".
std::string shape_text(std::span<const uint64_t> shape);

// Shared access to a live Tensor object for the length of a member, used
// like a pointer to its handle: false (with the borrow conflict or
// RuntimeError `released_text` set) when it cannot be had.
//
// A member that reads or writes the tensor's bytes, or makes another tensor
// of them, names what it does (`what`): its access also checks first that the
// bytes the descriptor names lie inside its slot's allocation and its shape
// and strides inside those bytes (PoolBacked::within_size), and refuses one
// received from elsewhere that claims more (refuse_inconsistent) before any
// byte is touched or anything is made of its dimensions.
class LiveTensor {
public:
    LiveTensor(PyObject* self, const char* released_text)
        : borrow_(self), handle_(borrow_ ? live_handle(self, released_text) : nullptr) {}
    LiveTensor(PyObject* self, const char* released_text, const char* what) : LiveTensor(self, released_text) {
        if (handle_ && !handle_->within_size()) {
            refuse_inconsistent(*handle_, what);
            handle_ = nullptr;
        }
    }
    explicit operator bool() const { return handle_ != nullptr; }
    const TensorHandle& operator*() const { return *handle_; }
    const TensorHandle* operator->() const { return handle_; }

private:
    SharedBorrow borrow_;
    const TensorHandle* handle_;
};

// "Allocation failed: <why>" for an allocation a pool refused, with what to
// do about a resource that ran out (sys::resource_advice).
std::string allocation_failure_text(const TavikError& e);

// A new Tensor allocated in `pool`; RuntimeError with allocation_failure_text
// when the pool refuses. An allocation that finds that this process no longer
// holds the pool's file (its program closed the descriptions and the file is
// gone from its path) is made again in the pool the registry gives instead,
// which then replaces `pool`.
PyObject* alloc_tensor(std::shared_ptr<TensorPool>& pool, std::span<const uint64_t> shape, TensorDtype dtype,
                       Device device);

// A shape argument: any sequence of ints but a str, each a u64 (the
// conversion's error with the note for `param` otherwise).
bool shape_from_py(PyObject* o, std::vector<uint64_t>& out, const char* param);

// Stores `pin` as the object's export pin, dropping the one before; the
// caller holds the exclusive borrow.
void replace_pin(TensorObject& t, TensorHandle&& pin);

// A new Tensor object owning `handle` (empty pin); nullptr with the error set.
PyObject* wrap_tensor(TensorHandle&& handle);

// What an export to numpy refuses to do with a value (of any pool-backed
// class) that claims more than it holds.
inline constexpr const char* kExposeToNumpy = "expose an out-of-bounds view to numpy";

// A new Tensor over `desc`, a descriptor of a slot of `pool`, with a slot
// reference of its own. RuntimeError "Cannot <what>: ..." when the slot can
// no longer be referenced (freed, or reclaimed from a dead owner).
PyObject* share_slot(const std::shared_ptr<TensorPool>& pool, const Tensor& desc, const char* what);

// A new reference-holding handle of `desc` in `pool`, or the core error.
TResult<TensorHandle> retain_handle(const std::shared_ptr<TensorPool>& pool, const Tensor& desc);

// The zero-copy numpy array of a Tensor object: numpy.asarray of it, after
// the released and device checks, built directly with the same export pin.
PyObject* tensor_numpy(PyObject* self);

// A new Tensor in the default pool holding a copy of numpy.ascontiguousarray(obj).
PyObject* tensor_from_numpy(PyObject* obj);

// Refusal of shapes a descriptor cannot hold: ValueError for more than 8
// dimensions. False with the error set.
bool check_rank(std::size_t dims);

// Registration: `Tensor` and `TensorPool`, each exported in its place.
void register_tensor(nb::module_& m);
void register_tensor_pool(nb::module_& m);

// Released-object texts.
inline constexpr const char* kHandleReleased = "TensorHandle has been released";
inline constexpr const char* kTensorReleased = "Tensor has been released";

}  // namespace tavik::py
