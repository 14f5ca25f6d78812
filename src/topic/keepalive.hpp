// KeepAliveQueue: pool slot references a topic handle holds so that what it
// sent stays readable while the ring may still carry its descriptor.
//
// Each entry owns one slot reference in its own pool (the pool the sent value
// lives in, so a value from any pool is given back where it was counted).
// Entries are released oldest first once the handle holds more than its
// limit. The limit is the handle's capacity, and never more than a fixed
// share of the pool's slots and bytes: a queue as long as the ring would
// otherwise hold every slot of a 1024-slot pool for a 1024-slot topic, and
// every later allocation in the pool would fail.
//
// The references belong to the process that took them: a child made by
// fork() that drops an inherited queue gives none of them back.
//
// Used by one thread at a time (its handle's). Storage is a ring of entries
// reserved up front; pushes and evictions do not allocate in the steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/tensor.hpp"
#include "memory/tensor_pool.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

// Share of a pool one handle may keep alive: 1 / kKeepAlivePoolShare of its
// slots and of its bytes.
inline constexpr uint64_t kKeepAlivePoolShare = 8;

// How many entries a handle of `capacity` may hold in `pool` (at least 1).
uint64_t keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept;

class KeepAliveQueue {
public:
    struct Entry {
        std::shared_ptr<TensorPool> pool;
        Tensor tensor;
    };

    KeepAliveQueue() = default;
    KeepAliveQueue(KeepAliveQueue&& o) noexcept;
    KeepAliveQueue& operator=(KeepAliveQueue&&) = delete;
    KeepAliveQueue(const KeepAliveQueue&) = delete;
    ~KeepAliveQueue() { clear(); }

    void reserve(size_t n);
    // Appends an entry that owns one reference of `tensor` in `pool`, then
    // releases the oldest entries while more than `limit` are held or more
    // than the pool's share of bytes (the newest entry always stays).
    void push(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit);
    // Releases the oldest entries until fewer than `limit` are held.
    void trim_below(uint64_t limit) noexcept;
    // Releases every entry.
    void clear() noexcept;

    size_t size() const noexcept { return count_; }
    uint64_t bytes() const noexcept { return bytes_; }

private:
    void pop_oldest() noexcept;

    std::vector<Entry> ring_;
    pid_t owner_ = sys::current_pid();
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace tavik
