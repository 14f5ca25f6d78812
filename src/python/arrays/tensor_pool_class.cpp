// The Python class `TensorPool`: a numbered pool of the registry, with a
// chosen geometry, from which tensors are allocated.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "python/arrays/tensor.hpp"
#include "python/arrays/tensor_convert.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/msg_method.hpp"

namespace tavik::py {
namespace {

constexpr uint64_t kBytesPerMb = 1048576;

struct PoolObject {
    PyObject_HEAD
    std::shared_ptr<TensorPool> pool;
};

PoolObject* as_pool(PyObject* o) { return reinterpret_cast<PoolObject*>(o); }

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"pool_id", "size_mb", "max_slots"};
    static const ArgSpec sig("TensorPool.__new__()", names, 0);
    PyObject* a[3];
    if (!match_args(sig, args, kwargs, a)) return nullptr;
    uint32_t pool_id = 1;
    uint64_t size_mb = 1024;
    TensorPoolConfig config{1ull << 30, 1024, 64};
    if (a[0] && !convert_arg(a[0], u32(), &pool_id, "pool_id")) return nullptr;
    if (a[1] && !convert_arg(a[1], u64(), &size_mb, "size_mb")) return nullptr;
    if (a[2] && !convert_arg(a[2], u64(), &config.max_slots, "max_slots")) return nullptr;
    if (__builtin_mul_overflow(size_mb, kBytesPerMb, &config.pool_size)) {
        PyErr_Format(PyExc_OverflowError, "size_mb %llu is too large: its byte count does not fit in 64 bits",
                     static_cast<unsigned long long>(size_mb));
        return nullptr;
    }
    if (size_mb == 0 || config.max_slots == 0) {
        PyErr_Format(PyExc_ValueError, "TensorPool needs a size and slots: size_mb=%llu, max_slots=%llu",
                     static_cast<unsigned long long>(size_mb), static_cast<unsigned long long>(config.max_slots));
        return nullptr;
    }
    // Without all of a geometry, a pool file that exists is used as it is,
    // whichever process made it; what was given must then agree with it.
    std::shared_ptr<TensorPool> held = registry_pool_held(pool_id);
    auto pool = held ? held
                     : registry_pool(pool_id, &config, a[1] && a[2] ? Geometry::Required : Geometry::OfTheFile);
    if (!pool) return nullptr;
    // A pool already open keeps its geometry: a different one asked for
    // explicitly is refused rather than silently ignored.
    const bool size_differs = a[1] && pool->pool_size() != config.pool_size;
    const bool slots_differ = a[2] && pool->max_slots() != config.max_slots;
    if (size_differs || slots_differ) {
        const uint64_t size = pool->pool_size();
        const std::string open_as = fmt::format(
            "{} and max_slots={}",
            size % kBytesPerMb == 0 ? fmt::format("size_mb={}", size / kBytesPerMb) : fmt::format("{} bytes", size),
            pool->max_slots());
        const std::string asked = size_differs && slots_differ
                                      ? fmt::format("size_mb={}, max_slots={}", size_mb, config.max_slots)
                                  : size_differs ? fmt::format("size_mb={}", size_mb)
                                                 : fmt::format("max_slots={}", config.max_slots);
        constexpr const char* kUseItAsItIs =
            "Leave out size_mb and max_slots to use it as it is, or choose another pool_id.";
        if (!held) {
            // Opened now from the file another program made: a file smaller
            // than what was asked of it (the rest as the file has it) is
            // refused as a pool that cannot be made.
            const TensorPoolConfig wanted{a[1] ? config.pool_size : size, a[2] ? config.max_slots : pool->max_slots(),
                                          pool->slot_alignment()};
            if (auto fits = pool->holds(wanted); !fits) {
                raise_pool_not_made(fits.error(), fmt::format("TensorPool {} was made with {}; it cannot be opened "
                                                              "with {}. {}",
                                                              pool_id, open_as, asked, kUseItAsItIs));
                return nullptr;
            }
        }
        raise_text(PyExc_ValueError,
                   fmt::format("TensorPool {} is already open with {}; it cannot be reopened with {}. {}", pool_id,
                               open_as, asked, kUseItAsItIs));
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_pool(self)->pool) std::shared_ptr<TensorPool>(std::move(pool));
    return self;
}

void pool_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_pool(self)->pool.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* alloc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"shape", "dtype", "device"};
    static const ArgSpec sig("TensorPool.alloc()", names, 1);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::vector<uint64_t> shape;
    if (!shape_from_py(a[0], shape, "shape")) return nullptr;
    std::string_view dtype_text = "float32";
    std::string_view device_text = "cpu";
    if (a[1] && !arg_utf8(a[1], &dtype_text, "dtype")) return nullptr;
    if (a[2] && !arg_utf8(a[2], &device_text, "device")) return nullptr;
    auto dtype = parse_dtype(dtype_text);
    if (!dtype) return nullptr;
    auto device = parse_device(device_text);
    if (!device) return nullptr;
    if (!check_rank(shape.size())) return nullptr;
    std::shared_ptr<TensorPool>& pool = as_pool(self)->pool;
    if (!pool->held_here()) {
        // This process holds the pool's file no more (a fork() child that
        // could open no description of it, or a program that closed the
        // runtime's and the file is not at its path): what it already has
        // keeps this handle, and new values go to the pool's file opened
        // anew (made anew with the same geometry), as the registry's own do.
        auto fresh = registry_pool_instead_of(*pool);
        if (!fresh) return nullptr;
        pool = std::move(fresh);
    }
    return alloc_tensor(pool, shape, *dtype, *device);
}

PyObject* stats(PyObject* self, PyObject*) {
    const TensorPoolStats st = as_pool(self)->pool->stats();
    nb::object d = nb::steal(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.ptr();
    if (!dict_put_u64(o, "pool_id", st.pool_id) || !dict_put_u64(o, "pool_size", st.pool_size) ||
        !dict_put_u64(o, "max_slots", st.max_slots) || !dict_put_u64(o, "allocated_slots", st.allocated_slots) ||
        !dict_put_u64(o, "total_refcount", st.total_refcount) || !dict_put_u64(o, "used_bytes", st.used_bytes) ||
        !dict_put_u64(o, "free_bytes", st.free_bytes))
        return nullptr;
    return d.release().ptr();
}

PyObject* get_pool_id(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_pool(self)->pool->pool_id()); }

PyMethodDef kMethods[] = {
    method("alloc", alloc,
           "alloc($self, shape, dtype=\"float32\", device=\"cpu\")\n--\n\nAllocate a new tensor in this pool."),
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\nGet pool statistics"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"pool_id", get_pool_id, nullptr, "Get pool ID", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "TensorPool(pool_id=1, size_mb=1024, max_slots=1024)\n--\n\n"
    "A shared-memory tensor pool, opened or created by its id: every process that opens\n"
    "the same id (in the same namespace) shares its tensors. alloc() makes a Tensor in it.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.TensorPool", sizeof(PoolObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

PyObject* g_type = nullptr;

}  // namespace

void register_tensor_pool(nb::module_& m) { export_type(m, "TensorPool", g_type, kSpec); }

}  // namespace tavik::py
