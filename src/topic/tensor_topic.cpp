#include "topic/tensor_topic.hpp"

#include <algorithm>

#include "memory/pool_registry.hpp"

namespace tavik {

TResult<Topic<Tensor>> Topic<Tensor>::with_capacity(std::string_view name, uint32_t capacity,
                                                    std::optional<uint64_t> slot_size) {
    auto h = TopicHandle::open(topic_type_info<TensorRecord>(), name, capacity, slot_size);
    if (!h.ok()) return err(std::move(h).error());
    return Topic(std::move(h).value());
}

Topic<Tensor>::Topic(TopicHandle&& h) : TopicHandle(std::move(h)), keepalive_(name()) {
    // The ring agrees with the keep-alive window: both hold the newest values.
    ring().keep_newest();
    // Sent handles live in pools of the standard geometry (the topic's own).
    const uint64_t capacity = ring().header().capacity.load(std::memory_order_acquire);
    const uint64_t share = kStandardPoolConfig.max_slots / kKeepAlivePoolShare;
    keepalive_.reserve(std::clamp<uint64_t>(capacity, 1, share) + 1);
}

void Topic<Tensor>::send_handle(const TensorHandle& handle) {
    if (!publisher_registered()) register_pub(kTypeName);
    const std::shared_ptr<TensorPool>& pool = handle.pool();
    if (pool && pool->keep_ref(handle.tensor()))
        keepalive_.push(pool, handle.tensor(), handle_keepalive_limit(*this, *pool));
    ops::deliver(*this, TensorRecord{handle.tensor()});
}

std::shared_ptr<TensorPool> Topic<Tensor>::receive_pool() {
    // Looked up only once a descriptor came: an empty ring creates no pool.
    auto pool = get_or_create_pool(name());
    if (!pool.ok()) {
        // For want of a resource, the receive that met it reports it;
        // otherwise the pool is faulted and said so, rate-limited.
        if (is_resource_failure(pool.error())) {
            ring().note_open_failure(RingTopic::OpenStage::Receive,
                                     "the tensor pool of its messages could not be opened", pool.error());
        } else {
            report_unusable_pool(name(), pool.error());
        }
        return nullptr;
    }
    // What a dead receiver still held is given back before the first value
    // is looked at, so that it is skipped rather than delivered late.
    if (!reclaimed_) {
        (*pool)->reclaim_unreferenced();
        reclaimed_ = true;
    }
    return std::move(pool).value();
}

std::optional<TensorHandle> Topic<Tensor>::recv_handle() {
    if (!subscriber_registered()) register_sub(kTypeName);
    // Looked up once for the whole receive, and only once a descriptor came.
    std::shared_ptr<TensorPool> pool;
    auto pool_now = [this, &pool]() -> const std::shared_ptr<TensorPool>& {
        if (!pool) pool = receive_pool();
        return pool;
    };
    // A joined receiver with a descriptor waiting opens the pool before it
    // takes the descriptor from the ring: a pool it cannot open now, for want
    // of a resource, leaves the descriptor for a later receive.
    if (joined_) {
        const LocalState& l = ring().local();
        if (l.header->head.load(std::memory_order_acquire) > l.tail) {
            (void)pool_now();
            if (ring().open_failed()) return std::nullopt;
        }
    }
    auto live = [&pool_now](const TensorRecord& rec) {
        const auto& p = pool_now();
        return p && p->holds(rec.desc);
    };
    return receive_live<TensorRecord>(*this, joined_, live, [&pool_now](const TensorRecord& rec) -> std::optional<TensorHandle> {
        const std::shared_ptr<TensorPool>& p = pool_now();
        if (!p || !p->try_retain(rec.desc).ok()) return std::nullopt;
        auto handle = TensorHandle::from_owned(rec.desc, p);
        if (handle.ok()) return std::move(handle).value();
        p->release_ref(rec.desc);
        return std::nullopt;
    });
}

}  // namespace tavik
