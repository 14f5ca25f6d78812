// The Python class `Tensor`: creation, properties, descriptors, release, text
// forms, and the type object that gathers the members of the other files.
#include "python/arrays/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "python/arrays/tensor_convert.hpp"
#include "python/arrays/tensor_members.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/msg_method.hpp"
#include "sys/resource_advice.hpp"

namespace tavik::py {
namespace {

// Checked at compile time: the borrow word must stay the last member of TensorObject, as
// wrap_value also asserts for pool values, so adding a field after `borrow` stops the build here.
static_assert(offsetof(TensorObject, borrow) == sizeof(TensorObject) - sizeof(BorrowWord),
              "the borrow word must be the object's last word");

// Returns whatever raise_text returns, so callers such as share_slot and alloc_tensor can pass it
// straight back as their own result.
PyObject* raise_runtime(std::string_view text) { return raise_text(PyExc_RuntimeError, text); }

// ---- creation -----------------------------------------------------------------------

// Tensor(shape, dtype), zeros and empty: checks in this order, then pool 1.
PyObject* create(PyObject* shape_arg, PyObject* dtype_arg) {
    // The checks run in a fixed order, and that order decides which error is reported. For
    // example, Tensor([], "bogus") fails with the empty-shape error and not a dtype error, because
    // the dtype text is only read as UTF-8 here and is parsed after the shape checks.
    std::vector<uint64_t> shape;
    if (!shape_from_py(shape_arg, shape, "shape")) return nullptr;
    // Used when the caller gives no dtype: the signature requires only `shape`, so a[1] is null
    // when dtype is absent.
    std::string_view dtype_text = "float32";
    if (dtype_arg && !arg_utf8(dtype_arg, &dtype_text, "dtype")) return nullptr;
    // Tensor([]) stops here.
    if (shape.empty()) {
        PyErr_SetString(PyExc_ValueError, "Tensor shape must have at least one dimension");
        return nullptr;
    }
    // Each dimension is scanned before the rank check. A shape such as [3, 0] stops at its second
    // entry, and a very long shape holding a zero reports the zero rather than its rank.
    for (uint64_t d : shape)
        if (d == 0) {
            PyErr_SetString(PyExc_ValueError, "Tensor dimensions must be > 0");
            return nullptr;
        }
    // This runs only after the shape is known to be non-empty and free of zeros.
    if (!check_rank(shape.size())) return nullptr;
    auto dtype = parse_dtype(dtype_text);
    if (!dtype) return nullptr;
    // The constructor, zeros and empty all allocate from the default pool. alloc_tensor may swap
    // in another pool when this process no longer holds this one.
    auto pool = registry_pool(kDefaultTensorPool);
    if (!pool) return nullptr;
    // Every tensor made here lives on the CPU device.
    return alloc_tensor(pool, shape, *dtype, Device::cpu());
}

// These keyword names are shared by the three creation entry points. Each ArgSpec requires one
// argument, so `dtype` stays optional.
const char* const kCreateNames[] = {"shape", "dtype"};

// The type argument is ignored: the object is built by wrap_tensor from tensor_type(), not from
// the type passed in.
PyObject* tensor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec sig("Tensor.__new__()", kCreateNames, 1);
    PyObject* a[2];
    if (!match_args(sig, args, kwargs, a)) return nullptr;
    return create(a[0], a[1]);
}

// zeros takes the same path as the constructor and empty. Only the function name shown in argument
// errors differs.
PyObject* zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Tensor.zeros()", kCreateNames, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    return create(a[0], a[1]);
}

// empty runs exactly the same code as zeros.
PyObject* empty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Tensor.empty()", kCreateNames, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    return create(a[0], a[1]);
}

// ---- descriptors --------------------------------------------------------------------

PyObject* from_descriptor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both arguments are required, since the ArgSpec count is 2.
    static const char* const names[] = {"pool_id", "descriptor_bytes"};
    static const ArgSpec sig("Tensor.from_descriptor()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint32_t pool_id = 0;
    if (!convert_arg(a[0], u32(), &pool_id, "pool_id")) return nullptr;
    // This accepts bytes or a subclass of bytes. A bytearray or memoryview is refused with the
    // kit's not-an-instance error plus a note naming `descriptor_bytes`.
    if (!PyBytes_Check(a[1])) {
        not_an_instance(a[1], "PyBytes");
        add_param_note("descriptor_bytes");
        return nullptr;
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(a[1]);
    // The length must equal sizeof(Tensor) exactly. Any other length, longer or shorter, gets a
    // ValueError that quotes both sizes.
    if (size != static_cast<Py_ssize_t>(sizeof(Tensor))) {
        PyErr_Format(PyExc_ValueError, "Invalid descriptor size: expected %zu, got %zd", sizeof(Tensor), size);
        return nullptr;
    }
    Tensor desc;
    // The bytes are copied into a local Tensor instead of being read through a cast pointer, so
    // the layout of the Python bytes buffer never matters.
    std::memcpy(&desc, PyBytes_AS_STRING(a[1]), sizeof(Tensor));
    // Two fields are clamped so that later code indexing by ndim or dtype stays within its tables.
    // An ndim of 200 becomes kMaxTensorDims, and an out-of-range dtype becomes 0.
    if (desc.ndim > kMaxTensorDims) desc.ndim = kMaxTensorDims;
    if (desc.dtype >= kTensorDtypeCount) desc.dtype = 0;

    // The pool is looked up by the id the caller gives; on failure this returns nullptr with the
    // error already set.
    auto pool = registry_pool_for_descriptor(pool_id);
    if (!pool) return nullptr;
    // Only a descriptor whose slot still holds its allocation is imported: the
    // new object must hold a reference before it can expose any byte.
    auto handle = retain_handle(pool, desc);
    // A slot that was freed or reused gives ValueError "Cannot import tensor descriptor: ...",
    // carrying the core error's text.
    if (!handle) {
        const std::string text =
            fmt::format("Cannot import tensor descriptor: {}", handle.error().to_string());
        raise_text(PyExc_ValueError, text);
        return nullptr;
    }
    // The retained reference moves into the new object, which gives it back on release or dealloc.
    return wrap_tensor(std::move(handle).value());
}

PyObject* to_descriptor(PyObject* self, PyObject*) {
    // A released tensor fails here with RuntimeError kHandleReleased before any byte is read.
    LiveTensor h(self, kHandleReleased);
    if (!h) return nullptr;
    // This returns the raw bytes of the live descriptor, the exact inverse of from_descriptor's
    // memcpy. Passing them back there gives a second owner of the same slot.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&h->tensor()), sizeof(Tensor));
}

// Empties `h`, an inheritable owner (see PoolBacked::let_go).
void drop(std::optional<TensorHandle>& h) {
    // let_go runs while the handle still exists, and the optional's destructor runs after it;
    // dealloc_value follows the same order for pool values. Calling drop on an empty optional does
    // nothing, so a second release is harmless.
    if (h) h->let_go();
    h.reset();
}

PyObject* release(PyObject* self, PyObject*) {
    // The borrow is exclusive, so no reader holding a shared borrow can be using the handle while
    // it is emptied.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    // After this, every member that goes through LiveTensor raises RuntimeError, while repr prints
    // "Tensor(released)".
    TensorObject* t = as_tensor(self);
    drop(t->handle);  // the pin stays: exported arrays keep the slot
    Py_RETURN_NONE;
}

// ---- properties ---------------------------------------------------------------------

// Runs `body` on the live descriptor under a shared borrow.
template <class F>
PyObject* read_desc(PyObject* self, F&& body) {
    // All the properties below share this gate: a shared borrow plus a live handle, else
    // RuntimeError kHandleReleased.
    LiveTensor h(self, kHandleReleased);
    if (!h) return nullptr;
    return body(*h);
}

PyObject* get_shape(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) {
        // Only the first dims() entries of the fixed shape array are listed, each as a u64.
        return list_from(h.tensor().shape, h.tensor().dims(), Kind::U64);
    });
}

PyObject* get_dtype(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) { return str_result(dtype_name(h.tensor().element_type())); });
}

PyObject* get_device(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) { return str_result(h.tensor().device().to_string()); });
}

PyObject* get_numel(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) {
        uint64_t n = 1;
        // For example, shape [2, 3, 4] gives 24.
        for (uint64_t d : h.tensor().shape_span()) n *= d;  // wraps like the core's unsigned product
        return PyLong_FromUnsignedLongLong(n);
    });
}

PyObject* get_nbytes(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) { return PyLong_FromUnsignedLongLong(h.tensor().size); });
}

PyObject* get_refcount(PyObject* self, void*) {
    return read_desc(self, [](const TensorHandle& h) {
        const Tensor& t = h.tensor();
        const TensorPool& pool = *h.pool();
        // The count stays 0 unless the descriptor belongs to this pool and its slot still names
        // it. A reused slot therefore reports 0 instead of another tensor's count.
        uint64_t count = 0;
        if (t.pool_id == pool.pool_id() && pool.slots().names_current(t))
            count = pool.slots().slot(t.slot_id).refcount.load(std::memory_order_acquire);
        return PyLong_FromUnsignedLongLong(count);
    });
}

PyObject* get_is_gpu(PyObject* self, void*) {
    // Same test as is_cuda; the two differ only in being a property versus a method.
    return read_desc(self, [](const TensorHandle& h) { return bool_result(h.tensor().device_kind == 1); });
}

PyObject* is_cpu(PyObject* self, PyObject*) {
    return read_desc(self, [](const TensorHandle& h) { return bool_result(h.tensor().device_kind == 0); });
}

PyObject* is_cuda(PyObject* self, PyObject*) {
    return read_desc(self, [](const TensorHandle& h) { return bool_result(h.tensor().device_kind == 1); });
}

PyObject* is_contiguous(PyObject* self, PyObject*) {
    // The result comes straight from the core's is_row_major on the descriptor.
    return read_desc(self, [](const TensorHandle& h) { return bool_result(h.tensor().is_row_major()); });
}

// ---- text forms and length ----------------------------------------------------------

PyObject* tensor_repr(PyObject* self) {
    // This uses SharedBorrow rather than LiveTensor, so a released tensor prints as text instead
    // of raising.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& handle = as_tensor(self)->handle;
    if (!handle) return PyUnicode_FromString("Tensor(released)");
    const Tensor& t = handle->tensor();
    // For example, shape [2, 3] with float32 gives "Tensor(shape=[2, 3], dtype=float32)".
    const std::string text = fmt::format("Tensor(shape=[{}], dtype={})", fmt::join(t.shape_span(), ", "),
                                         dtype_name(t.element_type()));
    return str_result(text);
}

Py_ssize_t tensor_length(PyObject* self) {
    // The released-tensor text here is kTensorReleased, not the kHandleReleased the properties
    // use.
    LiveTensor h(self, kTensorReleased);
    if (!h) return -1;
    const Tensor& t = h->tensor();
    // A tensor with no dimensions has length 0.
    if (t.dims() == 0) return 0;
    // On a 64-bit build, a first dimension of 2^63 exceeds PY_SSIZE_T_MAX and raises OverflowError
    // instead of wrapping to a negative length.
    if (t.shape[0] > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "cannot fit the first dimension into an index-sized integer");
        return -1;
    }
    return static_cast<Py_ssize_t>(t.shape[0]);
}

int tensor_delete_or_set(PyObject* self, PyObject* key, PyObject* value) {
    // A null value means `del t[key]`, which is refused. Any other value is an assignment.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
        return -1;
    }
    // The assignment is handed on unchanged to tensor_setitem.
    return tensor_setitem(self, key, value);
}

void tensor_dealloc(PyObject* self) {
    // The type is read before tp_free, because the object's memory is gone afterwards and the heap
    // type's reference still has to be dropped.
    PyTypeObject* type = Py_TYPE(self);
    TensorObject* t = as_tensor(self);
    // The handle first, then the pin (each gives its slot reference back).
    drop(t->handle);
    drop(t->export_pin);
    // These fields were constructed with placement new in wrap_tensor, so they are destroyed by
    // hand before the memory is freed.
    t->handle.~optional();
    t->export_pin.~optional();
    type->tp_free(self);
    // Instances of a heap type hold a reference to it, and that reference is given back last.
    Py_DECREF(type);
}

// ---- the type -----------------------------------------------------------------------

PyMethodDef kMethods[] = {
    static_method("zeros", zeros,
                  "zeros(shape, dtype=\"float32\")\n--\n\nA new tensor in pool 1 (reads as zeros)."),
    static_method("empty", empty, "empty(shape, dtype=\"float32\")\n--\n\nA new tensor in pool 1."),
    static_method("from_descriptor", from_descriptor,
                  "from_descriptor(pool_id, descriptor_bytes)\n--\n\n"
                  "A new tensor over a 168-byte descriptor of a live tensor (this or another process)."),
    static_method("from_numpy", tensor_from_numpy_method,
                  "from_numpy(array)\n--\n\nA new tensor in pool 1 holding a copy of the array."),
    {"to_descriptor", to_descriptor, METH_NOARGS,
     "to_descriptor($self)\n--\n\nThe tensor's 168-byte descriptor, for another process."},
    {"release", release, METH_NOARGS,
     "release($self)\n--\n\nGive the tensor's slot reference back (arrays exported earlier stay valid)."},
    {"is_cpu", is_cpu, METH_NOARGS, "is_cpu($self)\n--\n\nTrue if the tensor's data is on the CPU."},
    {"is_cuda", is_cuda, METH_NOARGS, "is_cuda($self)\n--\n\nTrue if the tensor's data is on a CUDA device."},
    {"is_contiguous", is_contiguous, METH_NOARGS,
     "is_contiguous($self)\n--\n\nTrue if the tensor is row-major contiguous."},
    {"numpy", tensor_numpy_method, METH_NOARGS,
     "numpy($self)\n--\n\nA numpy array sharing the tensor's memory."},
    {"torch", tensor_torch, METH_NOARGS, "torch($self)\n--\n\nA torch tensor sharing the tensor's memory."},
    {"cpu", tensor_cpu, METH_NOARGS, "cpu($self)\n--\n\nA new tensor over the same slot (CPU tensors only)."},
    method("cuda", tensor_cuda,
           "cuda($self, device=\"cuda:0\")\n--\n\nMove to a CUDA device (not available in this build)."),
    method("view", tensor_view,
           "view($self, new_shape)\n--\n\nReshape the tensor (must be contiguous, same total elements)"),
    {"reshape", tensor_reshape, METH_VARARGS,
     "reshape($self, *args)\n--\n\nReshape: t.reshape([10, 10]) or t.reshape(10, 10)\n\n"
     "Returns a new Tensor with the same data but different shape.\n"
     "Must be contiguous and total elements must match."},
    {"flatten", tensor_flatten, METH_NOARGS, "flatten($self)\n--\n\nFlatten to 1D: t.flatten()"},
    {"squeeze", tensor_squeeze, METH_NOARGS, "squeeze($self)\n--\n\nSqueeze: remove dimensions of size 1"},
    method("unsqueeze", tensor_unsqueeze,
           "unsqueeze($self, dim)\n--\n\nUnsqueeze: add a dimension of size 1 at the given position"),
    method("slice", tensor_slice, "slice($self, start, end)\n--\n\nCreate a slice of the first dimension"),
    {"tolist", tensor_tolist, METH_NOARGS, "tolist($self)\n--\n\nConvert to Python list: t.tolist()"},
    method("sum", tensor_reduction<"Tensor.sum()", "sum">,
           "sum($self, dim=None)\n--\n\nSum of elements: t.sum() or t.sum(dim=0)"),
    method("mean", tensor_reduction<"Tensor.mean()", "mean">,
           "mean($self, dim=None)\n--\n\nMean of elements: t.mean() or t.mean(dim=0)"),
    method("max", tensor_reduction<"Tensor.max()", "max">,
           "max($self, dim=None)\n--\n\nMax of elements: t.max() or t.max(dim=0)"),
    method("min", tensor_reduction<"Tensor.min()", "min">,
           "min($self, dim=None)\n--\n\nMin of elements: t.min() or t.min(dim=0)"),
    method("astype", tensor_astype, "astype($self, dtype)\n--\n\nConvert dtype: t.astype(\"float16\")"),
    {"to_float32", tensor_to_float32, METH_NOARGS,
     "to_float32($self)\n--\n\nConvenience: t.to_float32() \u2192 float32"},
    {"to_float16", tensor_to_float16, METH_NOARGS,
     "to_float16($self)\n--\n\nConvenience: t.to_float16() \u2192 float16"},
    {"to_int32", tensor_to_int32, METH_NOARGS, "to_int32($self)\n--\n\nConvenience: t.to_int32() \u2192 int32"},
    {"to_uint8", tensor_to_uint8, METH_NOARGS, "to_uint8($self)\n--\n\nConvenience: t.to_uint8() \u2192 uint8"},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so every property is read-only.
PyGetSetDef kGetSet[] = {
    {"shape", get_shape, nullptr, "Get tensor shape", nullptr},
    {"dtype", get_dtype, nullptr, "Get tensor dtype as string", nullptr},
    {"device", get_device, nullptr, "Get tensor device as string", nullptr},
    {"numel", get_numel, nullptr, "Get total number of elements", nullptr},
    {"nbytes", get_nbytes, nullptr, "Get total size in bytes", nullptr},
    {"refcount", get_refcount, nullptr, "Get reference count", nullptr},
    {"is_gpu", get_is_gpu, nullptr, "Alias for is_cuda \u2014 True if tensor data is on GPU.", nullptr},
    {"T", tensor_transpose, nullptr, "The transpose as a numpy view of the same bytes (t.T)", nullptr},
    {"__array_interface__", tensor_array_interface, nullptr,
     "Numpy array interface for zero-copy access\n\n"
     "The dict numpy reads; every read pins the tensor's slot for the arrays built from it.",
     nullptr},
    {"__cuda_array_interface__", tensor_cuda_array_interface, nullptr,
     "CUDA array interface for GPU tensor access\n\n"
     "Refused in this build: the pools hold host memory only.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Tensor(shape, dtype=\"float32\")\n--\n\n"
    "An n-dimensional array in a shared-memory tensor pool (pool 1 unless made from\n"
    "another pool). numpy() and torch() are views of the same bytes; to_descriptor()\n"
    "gives the small descriptor another process opens with Tensor.from_descriptor().";

// str() and repr() share one function, so both give the same text, including "Tensor(released)".
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tensor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tensor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
    {Py_tp_str, reinterpret_cast<void*>(tensor_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_mp_length, reinterpret_cast<void*>(tensor_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(tensor_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(tensor_delete_or_set)},
    {Py_nb_add, reinterpret_cast<void*>(tensor_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(tensor_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(tensor_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(tensor_divide)},
    {Py_nb_negative, reinterpret_cast<void*>(tensor_negative)},
    {Py_tp_richcompare, reinterpret_cast<void*>(tensor_richcompare)},
    {0, nullptr},
};

// IMMUTABLETYPE is set and BASETYPE is not, so Python code can neither subclass Tensor nor change
// its attributes.
PyType_Spec kSpec = {"builtins.Tensor", sizeof(TensorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

// The cached type object, filled on first use by heap_type or by export_type.
PyObject* g_type = nullptr;

}  // namespace

// The type is made on first use and reused afterwards; this returns nullptr with the error set
// when it cannot be made.
PyTypeObject* tensor_type() { return reinterpret_cast<PyTypeObject*>(heap_type(g_type, kSpec)); }

bool is_tensor(PyObject* o) {
    // PyObject_TypeCheck also accepts subtypes of the type.
    PyTypeObject* type = tensor_type();
    return type && PyObject_TypeCheck(o, type);
}

// The pointer refers into the object's optional, so it stays valid only until release or dealloc
// empties it.
const TensorHandle* live_handle(PyObject* self, const char* released_text) {
    const auto& handle = as_tensor(self)->handle;
    if (handle) return &*handle;
    PyErr_SetString(PyExc_RuntimeError, released_text);
    return nullptr;
}

// A tensor holds at most one pin. The old pin gives its slot reference back before the new one is
// stored and made inheritable.
void replace_pin(TensorObject& t, TensorHandle&& pin) {
    drop(t.export_pin);
    t.export_pin.emplace(std::move(pin));
    t.export_pin->inheritable();
}

// tp_alloc zero-fills the memory but runs no constructors, so each field is built in place below,
// before the object is returned.
PyObject* wrap_tensor(TensorHandle&& handle) {
    PyTypeObject* type = tensor_type();
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    TensorObject* t = as_tensor(self);
    new (&t->handle) std::optional<TensorHandle>(std::move(handle));
    new (&t->export_pin) std::optional<TensorHandle>();
    // This is marked inheritable just as wrap_value marks pool values, so a fork() child holds a
    // reference of its own.
    t->handle->inheritable();
    new (&t->borrow) BorrowWord(0);
    return self;
}

// try_retain runs first. If the slot no longer holds this descriptor's allocation, its error is
// returned and no handle exists to give anything back.
TResult<TensorHandle> retain_handle(const std::shared_ptr<TensorPool>& pool, const Tensor& desc) {
    TAVIK_TRY_VOID(pool->try_retain(desc));
    // The retain checked the pool id, so the handle takes the reference over.
    return TensorHandle::from_owned(desc, pool);
}

// The cause is chosen in order: bytes outside the allocation first, then the claim fault of the
// shape. For example: "tensor descriptor is inconsistent: its shape ... names more elements of 4
// bytes than the tensor's own allocation of 16 bytes holds. Refusing to <what>."
void refuse_inconsistent(const TensorHandle& h, const char* what) {
    const Tensor& t = h.tensor();
    std::string why;
    if (!h.in_allocation()) {
        why = "its offset and size name bytes outside the tensor's own allocation";
    } else {
        switch (t.claim_fault(t.shape_span())) {
            case Tensor::ClaimFault::Empty:
                why = "its " + empty_claim_text(t.shape_span());
                break;
            case Tensor::ClaimFault::Elements:
                why = fmt::format("its shape {} names more elements of {} bytes than the tensor's own allocation of "
                                  "{} bytes holds",
                                  shape_text(t.shape_span()), t.element_bytes(), t.size);
                break;
            default:
                why = "its shape/strides address more bytes than the tensor's own allocation";
        }
    }
    const std::string text = fmt::format("tensor descriptor is inconsistent: {}. Refusing to {}.", why, what);
    raise_text(PyExc_ValueError, text);
}

// Unlike from_descriptor, a failed retain here raises RuntimeError, because the descriptor comes
// from a live object of this process rather than from the caller.
PyObject* share_slot(const std::shared_ptr<TensorPool>& pool, const Tensor& desc, const char* what) {
    auto handle = retain_handle(pool, desc);
    if (!handle) {
        const std::string text = fmt::format("Cannot {}: the tensor's pool slot can no longer be referenced ({})",
                                             what, handle.error().to_string());
        return raise_runtime(text);
    }
    return wrap_tensor(std::move(handle).value());
}

// For the pool's AllocationFailed error, only its reason is shown; any other error shows its full
// text. Both then get resource advice for the error's OS code.
std::string allocation_failure_text(const TavikError& e) {
    // The pool's own refusals already say they are allocation failures.
    const auto* memory = e.get_if<MemoryError>();
    const auto* failed = memory != nullptr ? std::get_if<MemoryError::AllocationFailed>(&memory->v) : nullptr;
    return sys::with_resource_advice(fmt::format("Allocation failed: {}", failed ? failed->reason : e.to_string()),
                                     e.os_code());
}

// The pool is taken by reference: when the fallback is used, the caller's pointer is replaced with
// the pool actually allocated from.
PyObject* alloc_tensor(std::shared_ptr<TensorPool>& pool, std::span<const uint64_t> shape, TensorDtype dtype,
                       Device device) {
    auto handle = TensorHandle::alloc(pool, shape, dtype, device);
    // There is one retry, and only when this process no longer holds the pool. A failure on a pool
    // still held goes straight to the error.
    if (!handle && !pool->held_here()) {
        // Found out by this allocation (the handle asks at its locks, not
        // before each use).
        auto instead = registry_pool_instead_of(*pool);
        if (!instead) return nullptr;
        pool = std::move(instead);
        handle = TensorHandle::alloc(pool, shape, dtype, device);
    }
    // The error is RuntimeError with allocation_failure_text's message.
    if (!handle) return raise_runtime(allocation_failure_text(handle.error()));
    return wrap_tensor(std::move(handle).value());
}

bool shape_from_py(PyObject* o, std::vector<uint64_t>& out, const char* param) {
    // to_vector has already set the error, and the note only adds the parameter's name.
    if (to_vector<uint64_t>(o, Kind::U64, out)) return true;
    add_param_note(param);
    return false;
}

bool check_rank(std::size_t dims) {
    // For example, a shape with one more entry than kMaxTensorDims gets a ValueError naming both
    // counts.
    if (dims <= kMaxTensorDims) return true;
    PyErr_Format(PyExc_ValueError, "Tensor shape has %zu dimensions, but a tensor holds at most %zu", dims,
                 kMaxTensorDims);
    return false;
}

// This also fills g_type, so later calls to tensor_type() reuse the exported type.
void register_tensor(nb::module_& m) { export_type(m, "Tensor", g_type, kSpec); }

}  // namespace tavik::py
