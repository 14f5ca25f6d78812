/*
 * Keeps one process-wide map from pool id to a shared TensorPool, so later requests for an id
 * reuse the pool already opened instead of opening it again. Both public entry points follow the
 * same path. They check the map under a shared lock, open or create the pool while holding no
 * lock, then store the result under an exclusive lock. If two threads miss the map for the same id
 * at once, each builds its own pool, and the later insert replaces the earlier one. A failure sets
 * a Python RuntimeError or ValueError and returns null.
 */
#include "python/tensor_registry.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tavik::py {
namespace {

// Geometry used only by open_or_create, when registry_pool is called without an explicit config.
constexpr TensorPoolConfig kDefaultGeometry{1ull << 30, 1024, 64};

// The lock guards pools. lookup takes it shared and insert takes it exclusive.
struct Registry {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<TensorPool>> pools;
};

// Never destroyed: pools stay mapped for threads still running at exit.
Registry& registry() {
    // A function-local static is initialised once, and thread-safely, on the first call.
    static auto* r = new Registry;
    return *r;
}

// The shared_ptr is copied while the lock is held, so the pool stays alive after the lock is
// released. An unknown id yields null.
std::shared_ptr<TensorPool> lookup(uint32_t pool_id) {
    Registry& r = registry();
    std::shared_lock shared(r.lock);
    auto it = r.pools.find(pool_id);
    return it == r.pools.end() ? nullptr : it->second;
}

// operator[] overwrites any entry already stored for this id. The pool passed in is returned, not
// whatever the map held before.
std::shared_ptr<TensorPool> insert(uint32_t pool_id, std::shared_ptr<TensorPool> pool) {
    Registry& r = registry();
    std::unique_lock exclusive(r.lock);
    r.pools[pool_id] = pool;
    return pool;
}

// Opens the existing file, else creates one with the default geometry. A
// creation that lost a race with another process's creation of another
// geometry opens the file that process made.
TResult<std::shared_ptr<TensorPool>> open_or_create(uint32_t pool_id) {
    auto opened = TensorPool::open(pool_id);
    if (opened) return opened;
    auto created = TensorPool::create(pool_id, kDefaultGeometry);
    if (created) return created;
    auto reopened = TensorPool::open(pool_id);
    if (reopened) return reopened;
    // If the retry also fails, the creation error is reported, not the reopen error.
    return created;
}

}  // namespace

// An id already in the map returns the cached pool and ignores config. With a config, creation is
// attempted directly and there is no open fallback.
std::shared_ptr<TensorPool> registry_pool(uint32_t pool_id, const TensorPoolConfig* config) {
    if (auto pool = lookup(pool_id)) return pool;
    auto made = config ? TensorPool::create(pool_id, *config) : open_or_create(pool_id);
    if (!made) {
        const std::string text = fmt::format(
            "Failed to create tensor pool: {}. Common causes: pool size too large, insufficient system memory, or "
            "invalid tensor dimensions",
            made.error().to_string());
        // The Python error is set here, so callers only need to check for null.
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    }
    // Only successfully made pools reach the map; failures are never cached.
    return insert(pool_id, std::move(made).value());
}

// Only opens an existing pool and never creates one. A pool named by an imported descriptor must
// already exist.
std::shared_ptr<TensorPool> registry_pool_for_descriptor(uint32_t pool_id) {
    if (auto pool = lookup(pool_id)) return pool;
    auto opened = TensorPool::open(pool_id);
    if (!opened) {
        const std::string text =
            fmt::format("Cannot import tensor descriptor: pool {} cannot be opened: {}", pool_id,
                        opened.error().to_string());
        // Descriptor import failures are reported as ValueError, while registry_pool failures are
        // RuntimeError.
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    return insert(pool_id, std::move(opened).value());
}

}  // namespace tavik::py
