/*
 * Computes a topic handle's keep-alive limit from its ring capacity.
 */
#include "topic/pool_topic.hpp"

namespace tavik {

uint64_t handle_keepalive_limit(const TopicHandle& handle, const TensorPool& pool) noexcept {
    const RingTopic& r = handle.ring();
    uint64_t capacity = r.local().capacity;
    // Falls back to the shared header's capacity.
    if (capacity == 0) capacity = r.header().capacity.load(std::memory_order_acquire);
    return keepalive_limit(capacity, pool);
}

}  // namespace tavik
