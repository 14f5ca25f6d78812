// KeepAliveQueue: pool slot references a topic handle holds so that what it
// sent stays readable while the ring may still carry its descriptor.
//
// Each entry owns one slot reference in its own pool (the pool the sent value
// lives in, so a value from any pool is given back where it was counted).
// Entries are released oldest first once the handle holds more than its
// limit. The limit is the handle's capacity, and never more than a share of
// the pool's slots and bytes: for a window, a fixed share (a queue as long as
// the ring would otherwise hold every slot of a 1024-slot pool for a
// 1024-slot topic, and every later allocation in the pool would fail); for
// other references, all of it but a quarter.
//
// Two kinds of queue:
//   - the window of the values a handle sent (constructed with the topic's
//     name): its references are kept ones (TensorPool::keep_ref), and the
//     window outlives the handle. Dropped, the queue leaves its entries to
//     the topic in this process; when the process's last handle of the topic
//     goes (settle_left_windows), they are released if the topic file went
//     with it (nobody can read them any more), and otherwise left in the
//     pool, still counted and kept, for the receivers in other processes. A
//     process that dies leaves its windows the same way. Such references
//     last until the pool needs their room.
//   - other references (default constructed): released when evicted and
//     when the queue is dropped.
//
// The references belong to the process that took them: a child made by
// fork() that drops an inherited queue gives none of them back, also one
// that has its parent's pid (pid 1 of a pid namespace of its own).
//
// Used by one thread at a time (its handle's). Storage is a ring of entries
// reserved up front; pushes and evictions do not allocate in the steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory/tensor.hpp"
#include "memory/tensor_pool.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

// Share of a pool one handle may keep alive: 1 / kKeepAlivePoolShare of its
// slots and of its bytes.
inline constexpr uint64_t kKeepAlivePoolShare = 8;
// Share of a topic's pool its publishers' spilled messages leave free: 1 /
// kSpillPoolReserve of its slots and of its bytes.
inline constexpr uint64_t kSpillPoolReserve = 4;
// Share of a topic's pool a publisher's kept spilled messages never take to
// grow: 1 / kSpillRoomShare of its slots (one for each fan-out publisher
// endpoint in a pool of 1024) and of its bytes. Publishers that keep many
// and then go quiet (they let theirs go only as they send) thus always leave
// a publisher of the topic that keeps none yet the room for its messages.
inline constexpr uint64_t kSpillRoomShare = 64;

// How many entries a handle of `capacity` may hold in `pool` (at least 1).
uint64_t keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept;
// How many spilled messages a fan-out publisher of a topic of `capacity` may
// keep unread in its topic's `pool` (at least 1): `capacity`, within the
// pool less the share kept free.
uint64_t spill_keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept;

class KeepAliveQueue {
public:
    struct Entry {
        std::shared_ptr<TensorPool> pool;
        Tensor tensor;
    };

    // A queue of references released when evicted or dropped.
    KeepAliveQueue() = default;
    // The window of the values a handle of `topic` sends.
    explicit KeepAliveQueue(std::string topic) : topic_(std::move(topic)) {}
    KeepAliveQueue(KeepAliveQueue&& o) noexcept;
    KeepAliveQueue& operator=(KeepAliveQueue&&) = delete;
    KeepAliveQueue(const KeepAliveQueue&) = delete;
    // Releases the entries, or leaves a window's to its topic (see above).
    ~KeepAliveQueue();

    void reserve(size_t n);
    // Appends an entry that owns one reference of `tensor` in `pool` (a kept
    // one for a window), then releases the oldest entries while more than
    // `limit` are held or more than the queue's share of the pool's bytes
    // (the newest entry always stays).
    void push(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit);
    // Releases the oldest entries until fewer than `limit` are held.
    void trim_below(uint64_t limit) noexcept;
    // Releases every entry.
    void clear() noexcept;
    // Gives up every entry without releasing its reference: it stays in the
    // pool, held by no process (TensorPool::disown).
    void leave() noexcept;

    // Whether the entries are a window of sent values (kept references).
    bool window() const noexcept { return !topic_.empty(); }
    // Whether the references are this process's (not a fork() parent's,
    // whatever the child's pid: the owner is a sys::process_token).
    bool mine() const noexcept { return owner_ == sys::process_token(); }
    size_t size() const noexcept { return count_; }
    uint64_t bytes() const noexcept { return bytes_; }

private:
    void pop_oldest() noexcept;
    // Moves the entries to the windows left to the topic; false when that
    // failed (nothing was moved).
    bool leave_to_topic() noexcept;

    std::vector<Entry> ring_;
    std::string topic_;  // a window's topic; empty for spill records
    uint64_t owner_ = sys::process_token();
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t bytes_ = 0;
    uint64_t limit_ = 1;  // the limit of the last push
};

// The process's last handle of `topic` is gone: the windows its handles left
// are released when `topic_gone` (the topic file went with it), and otherwise
// left in their pools for the topic's receivers in other processes.
void settle_left_windows(std::string_view topic, bool topic_gone) noexcept;

}  // namespace tavik
