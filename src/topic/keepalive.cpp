#include "topic/keepalive.hpp"

#include <algorithm>
#include <utility>

namespace tavik {

uint64_t keepalive_limit(uint64_t capacity, const TensorPool& pool) noexcept {
    const uint64_t share = std::max<uint64_t>(pool.max_slots() / kKeepAlivePoolShare, 1);
    return std::clamp<uint64_t>(capacity, 1, share);
}

KeepAliveQueue::KeepAliveQueue(KeepAliveQueue&& o) noexcept
    : ring_(std::move(o.ring_)), owner_(o.owner_), first_(o.first_), count_(o.count_), bytes_(o.bytes_) {
    o.ring_.clear();
    o.first_ = o.count_ = 0;
    o.bytes_ = 0;
}

void KeepAliveQueue::reserve(size_t n) {
    if (n <= ring_.size()) return;
    std::vector<Entry> grown(n);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(first_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    first_ = 0;
}

void KeepAliveQueue::push(std::shared_ptr<TensorPool> pool, const Tensor& tensor, uint64_t limit) {
    if (count_ == ring_.size()) reserve(std::max<size_t>(ring_.size() * 2, 4));
    const uint64_t byte_share = pool->pool_size() / kKeepAlivePoolShare;
    ring_[(first_ + count_) % ring_.size()] = Entry{std::move(pool), tensor};
    ++count_;
    bytes_ += tensor.size;
    while (count_ > 1 && (count_ > limit || bytes_ > byte_share)) pop_oldest();
}

void KeepAliveQueue::trim_below(uint64_t limit) noexcept {
    while (count_ != 0 && count_ >= limit) pop_oldest();
}

void KeepAliveQueue::clear() noexcept {
    while (count_ != 0) pop_oldest();
}

void KeepAliveQueue::pop_oldest() noexcept {
    Entry& e = ring_[first_];
    if (e.pool && owner_ == sys::current_pid()) e.pool->release_ref(e.tensor);
    bytes_ -= std::min(bytes_, e.tensor.size);
    e.pool.reset();
    first_ = (first_ + 1) % ring_.size();
    --count_;
}

}  // namespace tavik
