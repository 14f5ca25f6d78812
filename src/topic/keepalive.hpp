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
// other references, all of it but a quarter. The windows of all senders
// together, in every process, leave a share of the pool's room free besides
// (its room as far as /dev/shm gives it: the pages its values and freed
// values hold, and the file system's room beside them, up to its size): a
// window grows no more while less than an eighth of that room, and room for
// one more value like its newest, is free, or, for a window below a 64th of
// it, a 64th (KeepRoom), each new value then taking the place of its own
// oldest; so the values the senders keep never take the room their next
// values need, however many senders keep them, however small /dev/shm is. A window that
// finds its pool short of that room has the pool take back, at most once a
// second, the windows that no live process holds any more (those of senders
// that ended): their receivers lose them when the pool needs their room. And
// a new value that finds no room takes the place of the values kept longest
// that nothing else holds, whoever keeps them (TensorPool::give_way): a
// window lets go of such entries, its oldest, at its next push.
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
// Share of a pool the windows of its senders leave free: a window grows no
// more while less than 1 / kKeepAliveRoomShare of the pool's slots or bytes
// is free (what seven windows at their share leave of it)...
inline constexpr uint64_t kKeepAliveRoomShare = 8;
// ...but for a window below 1 / kKeepAliveFloorShare of them (a sender that
// joined a busy pool), which grows on to that while as much is free beside
// it: the room every send finds.
inline constexpr uint64_t kKeepAliveFloorShare = 64;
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

// How many values a sender that keeps `kept` of them in `pool` for its
// receivers may keep after its next one of `bytes` bytes: `limit`, or `kept`
// (its newest then takes the place of its oldest) when one more would leave
// less than 1 / `share` of the pool's slots, or of its room as far as
// /dev/shm gives it (TensorPool::room_now), free. The newest always
// stays (`kept` 0: `limit`). A pool found without that room is looked at
// again only a few values later (a pass over its slots at every value would
// cost each send), or at once after reset().
class KeepRoom {
public:
    uint64_t limit_for(uint64_t kept, uint64_t limit, const TensorPool& pool, uint64_t share, uint64_t bytes) noexcept;
    // Room came back (the sender let some go): the pool is looked at again
    // at the next value.
    void reset() noexcept { skipped_ = 0; }

private:
    uint32_t skipped_ = 0;  // values left before the pool is looked at again
};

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
    // `limit` are held (for a window, than it holds already when the pool
    // has less than its senders leave free: KeepRoom) or more than the
    // queue's share of the pool's bytes (the newest entry always stays).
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
    // How many entries a window may hold after a new one in `pool`: `limit`,
    // or fewer while the pool is short of room (see the top of this file).
    uint64_t window_bound(TensorPool& pool, const Tensor& tensor, uint64_t limit) noexcept;
    // push without the room rule: an entry moved from another queue.
    void append(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit);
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
    KeepRoom room_;       // a window's watch of its pool's free room
    KeepRoom floor_;      // the same, for a window below its floor
    int64_t took_back_ns_ = 0;  // steady clock of its last taking back of ended windows
};

// The process's last handle of `topic` is gone: the windows its handles left
// are released when `topic_gone` (the topic file went with it), and otherwise
// left in their pools for the topic's receivers in other processes.
void settle_left_windows(std::string_view topic, bool topic_gone) noexcept;

}  // namespace tavik
