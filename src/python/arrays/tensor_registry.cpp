#include "python/arrays/tensor_registry.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "memory/pool_registry.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/entry_guard.hpp"
#include "python/kit/kit.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/resource_advice.hpp"

namespace tavik::py {
namespace {

constexpr TensorPoolConfig kDefaultGeometry{1ull << 30, 1024, 64};

struct Registry {
    sys::ForkSafeSharedMutex lock;
    std::unordered_map<uint32_t, std::weak_ptr<TensorPool>> pools;
    std::shared_ptr<TensorPool> default_pool;  // kept until the interpreter exits
    std::shared_ptr<TensorPool> image_pool;    // likewise, the images' shared pool
    bool release_registered = false;           // under the interpreter lock
};

// Never destroyed, so that it can be asked during the interpreter's
// finalisation; it holds no pool itself.
Registry& registry() {
    static constinit sys::ProcessWide<Registry> r;
    return r.get();
}

std::shared_ptr<TensorPool> lookup(uint32_t pool_id) {
    Registry& r = registry();
    std::shared_lock shared(r.lock);
    auto it = r.pools.find(pool_id);
    auto pool = it == r.pools.end() ? nullptr : it->second.lock();
    return pool && pool->held_here() ? pool : nullptr;
}

// Drops the registry's own holds on pool 1 and on the images' pool (atexit):
// each pool goes with the last value allocated in it.
PyObject* release_default_pool(PyObject*, PyObject*) {
    std::shared_ptr<TensorPool> last;
    std::shared_ptr<TensorPool> images;
    {
        Registry& r = registry();
        std::unique_lock exclusive(r.lock);
        last = std::move(r.default_pool);
        images = std::move(r.image_pool);
    }
    Py_BEGIN_ALLOW_THREADS last.reset();  // either may remove its file
    images.reset();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_release_default_pool = {"_release_default_tensor_pool", release_default_pool, METH_NOARGS, nullptr};

// Registers release_default_pool with atexit once; false with the error set.
bool register_release(Registry& r) {
    if (r.release_registered) return true;
    PyObject* fn = new_function(g_release_default_pool);
    PyObject* atexit = fn ? import_module("atexit") : nullptr;
    PyObject* out = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(atexit);
    Py_XDECREF(fn);
    if (!out) return false;
    Py_DECREF(out);
    r.release_registered = true;
    return true;
}

std::shared_ptr<TensorPool> insert(uint32_t pool_id, std::shared_ptr<TensorPool> pool) {
    Registry& r = registry();
    if (pool_id == kDefaultTensorPool && !register_release(r)) return nullptr;
    std::unique_lock exclusive(r.lock);
    r.pools[pool_id] = pool;
    if (pool_id == kDefaultTensorPool) r.default_pool = pool;
    return pool;
}

// Opens the existing file, else creates one with `geometry`. A creation that
// lost a race with another process's creation of another geometry opens the
// file that process made.
TResult<std::shared_ptr<TensorPool>> open_or_create(uint32_t pool_id, const TensorPoolConfig& geometry) {
    auto opened = TensorPool::open(pool_id);
    if (opened) return opened;
    auto created = TensorPool::create(pool_id, geometry);
    if (created) return created;
    auto reopened = TensorPool::open(pool_id);
    if (reopened) return reopened;
    return created;
}

}  // namespace

void raise_pool_not_made(const TavikError& e, const std::string& advice) {
    std::string text = fmt::format(
        "Failed to create tensor pool: {}. Common causes: pool size too large, insufficient system memory, or invalid "
        "tensor dimensions",
        e.to_string());
    text = advice.empty() ? sys::with_resource_advice(std::move(text), e.os_code())
                          : sys::with_advice(std::move(text), advice);
    raise_text(PyExc_RuntimeError, text);
}

std::shared_ptr<TensorPool> registry_pool_held(uint32_t pool_id) { return lookup(pool_id); }

std::shared_ptr<TensorPool> registry_pool(uint32_t pool_id, const TensorPoolConfig* config, Geometry geometry) {
    if (auto pool = lookup(pool_id)) return pool;
    auto made = config && geometry == Geometry::Required ? TensorPool::create(pool_id, *config)
                                                         : open_or_create(pool_id, config ? *config : kDefaultGeometry);
    if (!made) {
        raise_pool_not_made(made.error());
        return nullptr;
    }
    return insert(pool_id, std::move(made).value());
}

std::shared_ptr<TensorPool> registry_pool_instead_of(const TensorPool& pool) {
    const TensorPoolConfig geometry{pool.pool_size(), pool.max_slots(), pool.slot_alignment()};
    return registry_pool(pool.pool_id(), &geometry);
}

void keep_image_pool() {
    Registry& r = registry();
    {
        std::shared_lock shared(r.lock);
        if (r.image_pool) return;
    }
    if (!register_release(r)) {
        PyErr_Clear();  // the pool then goes with its last image, as without this hold
        return;
    }
    auto pool = get_or_create_pool(kGlobalPoolName);
    if (!pool) return;  // the allocation that follows reports why
    std::unique_lock exclusive(r.lock);
    if (!r.image_pool) r.image_pool = std::move(pool).value();
}

std::shared_ptr<TensorPool> registry_pool_for_descriptor(uint32_t pool_id) {
    if (auto pool = lookup(pool_id)) return pool;
    auto opened = TensorPool::open(pool_id);
    if (!opened) {
        const std::string text =
            fmt::format("Cannot import tensor descriptor: pool {} cannot be opened: {}", pool_id,
                        opened.error().to_string());
        raise_text(PyExc_ValueError, text);
        return nullptr;
    }
    return insert(pool_id, std::move(opened).value());
}

std::vector<std::shared_ptr<TensorPool>> live_numbered_pools() {
    Registry& r = registry();
    std::shared_lock shared(r.lock);
    std::vector<std::shared_ptr<TensorPool>> live;
    for (const auto& [id, weak] : r.pools)
        if (auto pool = weak.lock()) live.push_back(std::move(pool));
    if (r.image_pool) live.push_back(r.image_pool);
    return live;
}

}  // namespace tavik::py
