#include "topic/pool_topic.hpp"

#include <algorithm>

#include "memory/pool_registry.hpp"

namespace tavik {

uint64_t handle_keepalive_limit(const TopicHandle& handle, const TensorPool& pool) noexcept {
    const RingTopic& r = handle.ring();
    uint64_t capacity = r.local().capacity;
    if (capacity == 0) capacity = r.header().capacity.load(std::memory_order_acquire);
    return keepalive_limit(capacity, pool);
}

template <PoolValue V>
TResult<Topic<V>> Topic<V>::with_capacity(std::string_view name, uint32_t capacity,
                                          std::optional<uint64_t> slot_size) {
    auto h = TopicHandle::open(topic_type_info<Record>(), name, capacity, slot_size);
    if (!h.ok()) return err(std::move(h).error());
    auto pool = get_or_create_pool(kGlobalPoolName);
    if (!pool.ok()) return err(std::move(pool).error());
    return Topic(std::move(h).value(), std::move(pool).value());
}

template <PoolValue V>
Topic<V>::Topic(TopicHandle&& h, std::shared_ptr<TensorPool> pool)
    : TopicHandle(std::move(h)), pool_(std::move(pool)) {
    keepalive_.reserve(handle_keepalive_limit(*this, *pool_) + 1);
}

template <PoolValue V>
bool Topic<V>::add_keepalive_ref(const V& value) noexcept {
    return value.pool() && value.pool()->add_ref(value.inner());
}

template <PoolValue V>
void Topic<V>::send(const V& value) {
    if (!publisher_registered()) register_pub(PoolValueTraits<V>::kTypeName);
    const bool held = add_keepalive_ref(value);
    ops::deliver(*this, Record{value.descriptor()});
    // Placed or dropped, the entry is pushed: a dropped value stays allocated
    // until evicted, like any other. The entry counts in the value's own pool.
    if (held) keepalive_.push(value.pool(), value.inner(), handle_keepalive_limit(*this, *value.pool()));
}

template <PoolValue V>
std::optional<V> Topic<V>::try_send(V value) {
    if (!publisher_registered()) register_pub(PoolValueTraits<V>::kTypeName);
    const bool held = add_keepalive_ref(value);
    if (!ops::send_once(ring(), Record{value.descriptor()})) {
        if (held) value.pool()->release_ref(value.inner());
        return std::optional<V>(std::move(value));
    }
    if (held) keepalive_.push(value.pool(), value.inner(), handle_keepalive_limit(*this, *value.pool()));
    return std::nullopt;  // the value's own reference goes with it
}

template <PoolValue V>
std::optional<V> Topic<V>::recv() {
    if (!subscriber_registered()) register_sub(PoolValueTraits<V>::kTypeName);
    // Skips stale descriptors; bounded by two rings' worth of them.
    const uint64_t bound = 2 * std::max<uint64_t>(ring().header().capacity.load(std::memory_order_acquire), 1);
    for (uint64_t i = 0; i < bound; ++i) {
        std::optional<Record> rec = ops::receive<Record>(*this);
        if (!rec) return std::nullopt;
        if (!pool_->try_retain(rec->desc.inner).ok()) {
            ring().missed_count += 1;
            continue;
        }
        auto v = V::from_owned(rec->desc, pool_);
        if (v.ok()) return std::move(v).value();
        pool_->release_ref(rec->desc.inner);
        ring().missed_count += 1;
    }
    return std::nullopt;
}

template class Topic<Image>;
template class Topic<PointCloud>;
template class Topic<DepthImage>;

}  // namespace tavik
