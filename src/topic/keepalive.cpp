#include "topic/keepalive.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "sys/fork_safe.hpp"
#include "sys/long_wait.hpp"
#include "sys/process_wide.hpp"

namespace tavik {
namespace {

// The windows that dropped handles left to their topics, by topic name, until
// the process's last handle of the topic goes. Never destroyed: a process
// that ends without dropping its handles leaves its windows as one that dies
// does.
struct LeftWindows {
    sys::ForkSafeMutex mutex;
    std::map<std::string, KeepAliveQueue, std::less<>> by_topic;
};

LeftWindows& left_windows() {
    static constinit sys::ProcessWide<LeftWindows> w;
    return w.get();
}

}  // namespace

uint64_t keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept {
    const uint64_t share = std::max<uint64_t>(pool.max_slots() / kKeepAlivePoolShare, 1);
    return std::clamp<uint64_t>(capacity, 1, share);
}

uint64_t spill_keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept {
    const uint64_t slots = pool.max_slots();
    return std::clamp<uint64_t>(capacity, 1, std::max<uint64_t>(slots - slots / kSpillPoolReserve, 1));
}

uint64_t KeepRoom::limit_for(uint64_t kept, uint64_t limit, const TensorPool& pool, uint64_t share,
                             uint64_t bytes) noexcept {
    // The newest always stays, and values kept at their limit do not grow.
    if (kept == 0 || kept >= limit) return limit;
    // A pool found without room a value ago most likely has none now: the
    // pass over its slots is not made again at every value.
    constexpr uint32_t kRoomChecksSkipped = 15;
    if (skipped_ != 0) {
        --skipped_;
        return kept;
    }
    // The pool's room as far as /dev/shm gives it: the pages its regions
    // and freed regions hold, and the file system's room beside them.
    const uint64_t slots = std::max<uint64_t>(pool.max_slots() / share, 1);
    const TensorPool::Room now = pool.room_now();
    const uint64_t room = now.size / share;
    if (pool.has_free_room(slots + 1, 0) && now.free >= (room > UINT64_MAX - bytes ? UINT64_MAX : room + bytes))
        return limit;
    skipped_ = kRoomChecksSkipped;
    return kept;
}

KeepAliveQueue::KeepAliveQueue(KeepAliveQueue&& o) noexcept
    : ring_(std::move(o.ring_)),
      topic_(std::move(o.topic_)),
      owner_(o.owner_),
      first_(o.first_),
      count_(o.count_),
      bytes_(o.bytes_),
      limit_(o.limit_),
      room_(o.room_),
      floor_(o.floor_),
      took_back_ns_(o.took_back_ns_) {
    o.ring_.clear();
    o.first_ = o.count_ = 0;
    o.bytes_ = 0;
}

KeepAliveQueue::~KeepAliveQueue() {
    // A fork() child's inherited entries are its parent's: nothing to do.
    if (count_ == 0 || !mine()) return;
    if (window() && leave_to_topic()) return;
    clear();
}

void KeepAliveQueue::reserve(size_t n) {
    if (n <= ring_.size()) return;
    std::vector<Entry> grown(n);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(first_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    first_ = 0;
}

void KeepAliveQueue::push(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit) {
    // The oldest values gave way to new allocations that found no room
    // (TensorPool::give_way): their entries go first, so that this process
    // no longer shows their slots as held, nor counts their bytes.
    while (window() && count_ != 0 && ring_[first_].pool && !ring_[first_].pool->holds(ring_[first_].tensor))
        pop_oldest();
    const uint64_t bound = window() ? window_bound(*pool, tensor, limit) : limit;
    append(std::move(pool), tensor, bound);
    limit_ = limit;  // a window left to the topic is bounded as the handle's
}

uint64_t KeepAliveQueue::window_bound(TensorPool& pool, const Tensor& tensor, uint64_t limit) noexcept {
    // The value is in the pool already: the window keeps it beside no more
    // than it keeps now when the pool has less free than its senders leave,
    // an eighth of its room and room for one more value like it; one still
    // below a 64th of the pool's room, while a 64th and that value's room.
    const auto bound = [&] {
        const uint64_t b = room_.limit_for(count_, limit, pool, kKeepAliveRoomShare, tensor.size);
        if (b >= limit || count_ >= pool.max_slots() / kKeepAliveFloorShare ||
            bytes_ + tensor.size > pool.room_now().size / kKeepAliveFloorShare)
            return b;
        return std::max(b, floor_.limit_for(count_, limit, pool, kKeepAliveFloorShare, tensor.size));
    };
    uint64_t b = bound();
    if (b >= limit) return b;
    // Short of room: the windows of senders that ended go first.
    constexpr int64_t kEveryNs = 1'000'000'000;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (took_back_ns_ != 0 && now - took_back_ns_ < kEveryNs) return b;
    took_back_ns_ = now;
    if (pool.reclaim_unreferenced(true) == 0) return b;
    room_.reset();
    floor_.reset();
    return bound();
}

void KeepAliveQueue::append(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit) {
    if (count_ == ring_.size()) reserve(std::max<size_t>(ring_.size() * 2, 4));
    const uint64_t size = pool->pool_size();
    const uint64_t byte_share = window() ? size / kKeepAlivePoolShare : size - size / kSpillPoolReserve;
    ring_[(first_ + count_) % ring_.size()] = Entry{std::move(pool), tensor};
    ++count_;
    bytes_ += tensor.size;
    limit_ = limit;
    while (count_ > 1 && (count_ > limit || bytes_ > byte_share)) pop_oldest();
}

void KeepAliveQueue::trim_below(uint64_t limit) noexcept {
    if (count_ != 0 && count_ >= limit) {  // what goes gives room back
        room_.reset();
        floor_.reset();
    }
    while (count_ != 0 && count_ >= limit) pop_oldest();
}

void KeepAliveQueue::clear() noexcept {
    while (count_ != 0) pop_oldest();
}

void KeepAliveQueue::leave() noexcept {
    const bool here = mine();
    while (count_ != 0) {
        Entry& e = ring_[first_];
        if (e.pool && here) e.pool->disown(e.tensor);
        e.pool.reset();
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
    bytes_ = 0;
}

void KeepAliveQueue::pop_oldest() noexcept {
    Entry& e = ring_[first_];
    if (e.pool && mine()) {
        if (window()) {
            e.pool->release_kept(e.tensor);
        } else {
            e.pool->release_ref(e.tensor);
        }
    }
    bytes_ -= std::min(bytes_, e.tensor.size);
    e.pool.reset();
    first_ = (first_ + 1) % ring_.size();
    --count_;
}

bool KeepAliveQueue::leave_to_topic() noexcept {
    LeftWindows& w = left_windows();
    // Releases under the mutex (of entries past the bound) wait for slots
    // without giving up the interpreter lock: a Python thread may wait for
    // the mutex while holding it.
    sys::KeepDuringLongWaits keep;
    try {
        std::lock_guard lock(w.mutex);
        auto it = w.by_topic.find(topic_);
        if (it != w.by_topic.end() && !it->second.mine()) {
            // Inherited from the parent of this fork() child: not this process's.
            w.by_topic.erase(it);
            it = w.by_topic.end();
        }
        if (it == w.by_topic.end()) it = w.by_topic.emplace(topic_, KeepAliveQueue(topic_)).first;
        KeepAliveQueue& left = it->second;
        // Room for every entry first, so that the moves below cannot fail.
        left.reserve(left.count_ + count_);
        // The topic's windows together are bounded as one handle's is.
        while (count_ != 0) {
            Entry& e = ring_[first_];
            left.append(std::move(e.pool), e.tensor, limit_);
            first_ = (first_ + 1) % ring_.size();
            --count_;
        }
        bytes_ = 0;
        return true;
    } catch (...) {
        return false;  // released by the caller instead
    }
}

void settle_left_windows(std::string_view topic, bool topic_gone) noexcept {
    std::optional<KeepAliveQueue> left;
    {
        LeftWindows& w = left_windows();
        std::lock_guard lock(w.mutex);
        auto it = w.by_topic.find(topic);
        if (it == w.by_topic.end()) return;
        if (it->second.mine()) left.emplace(std::move(it->second));
        w.by_topic.erase(it);
    }
    if (!left) return;
    if (topic_gone) {
        left->clear();
    } else {
        left->leave();
    }
}

}  // namespace tavik
