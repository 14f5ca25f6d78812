#include "topic/tensor_topic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "memory/pool_registry.hpp"
#include "sys/shm_util.hpp"
#include "topic/dispatch.hpp"

namespace tavik {
namespace {

// Whether the pool refused an allocation for want of room (no free slot, no
// free range large enough, or no room in /dev/shm for its pages, whatever
// else fills it), which the values kept alive may give back.
bool no_room(const TavikError& e) noexcept {
    const auto* memory = e.get_if<MemoryError>();
    if (memory == nullptr) return false;
    if (std::holds_alternative<MemoryError::PoolExhausted>(memory->v)) return true;
    return std::holds_alternative<MemoryError::AllocationFailed>(memory->v) &&
           (e.os_code() == ENOSPC || e.os_code() == EDQUOT);
}

// Whether a pool could not be made for want of room in /dev/shm (the pages
// of its file's head could not be had).
bool no_room_to_make(const TavikError& e) noexcept { return e.os_code() == ENOSPC || e.os_code() == EDQUOT; }

// The bytes of a tensor of `shape` and `dtype` (a very large number when
// they overflow).
uint64_t tensor_bytes(std::span<const uint64_t> shape, TensorDtype dtype) noexcept {
    const uint64_t count = checked_product(shape).value_or(UINT64_MAX / 16);
    uint64_t bytes = 0;
    return __builtin_mul_overflow(count, element_size(dtype), &bytes) ? UINT64_MAX : bytes;
}

// Says once per process that a tensor of `bytes` bytes found no room in its
// topic's pool, and why (`cause`).
void report_no_room(const RingTopic& r, uint64_t bytes, const TavikError& cause) {
    static std::atomic<uint64_t> said_by{0};
    if (!dispatch::first_in_process(said_by)) return;
    dispatch::warn_unplaced(r,
                            fmt::format("a tensor of {} found no room in the topic's tensor pool ({})",
                                        sys::format_bytes_compact(bytes), dispatch::cause_text(cause)),
                            cause.os_code());
}

}  // namespace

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

TResult<std::optional<TensorHandle>> Topic<Tensor>::alloc_to_send(std::shared_ptr<TensorPool> pool,
                                                                  std::span<const uint64_t> shape,
                                                                  TensorDtype dtype, Device device) {
    auto handle = TensorHandle::alloc(pool, shape, dtype, device);
    // The values this handle keeps alive give way first, its oldest first:
    // half of them, then the rest.
    for (int pass = 0; pass < 2 && !handle && no_room(handle.error()) && keepalive_.size() != 0; ++pass) {
        keepalive_.trim_below(pass == 0 ? (keepalive_.size() + 1) / 2 : 1);
        handle = TensorHandle::alloc(pool, shape, dtype, device);
    }
    if (handle) return std::optional<TensorHandle>(std::move(handle).value());
    // A tensor larger than the whole pool never fits, whatever gives way: the
    // send is refused rather than dropped.
    const uint64_t bytes = tensor_bytes(shape, dtype);
    if (!no_room(handle.error()) || bytes > pool->pool_size()) return err(std::move(handle).error());
    drop_unplaced(bytes, handle.error());
    return std::optional<TensorHandle>();
}

TResult<std::optional<std::shared_ptr<TensorPool>>> Topic<Tensor>::pool_to_send(std::span<const uint64_t> shape,
                                                                               TensorDtype dtype) {
    const bool first = !sent_before_;
    sent_before_ = true;
    auto pool = get_or_create_pool(name());
    if (pool) return std::optional<std::shared_ptr<TensorPool>>(std::move(pool).value());
    // The pool's file went with its last holder (every value it held gone)
    // and /dev/shm has no room to make it again: after the handle's first
    // send, a message it could not place. (Whether its node was registered
    // says nothing of that: a handle made outside a node registers none.)
    if (first || !no_room_to_make(pool.error())) return err(std::move(pool).error());
    drop_unplaced(tensor_bytes(shape, dtype), pool.error());
    return std::optional<std::shared_ptr<TensorPool>>();
}

void Topic<Tensor>::drop_unplaced(uint64_t bytes, const TavikError& cause) {
    // Not placed: a publish of this handle's, dropped and counted.
    if (!publisher_registered()) register_pub(kTypeName);
    ring().header().publish_counter.fetch_add(1, std::memory_order_relaxed);
    ring().metrics().send_failures.fetch_add(1, std::memory_order_relaxed);
    report_no_room(ring(), bytes, cause);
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

uint64_t Topic<Tensor>::pending_count() {
    // The pool is looked up only once a descriptor is judged, as a receive
    // does; one that cannot be had holds no live value (the receive that
    // meets it reports why).
    std::shared_ptr<TensorPool> pool;
    bool looked = false;
    auto live = [&](const TensorRecord& rec) {
        if (!looked) {
            looked = true;
            if (auto p = get_or_create_pool(name()); p.ok()) {
                pool = std::move(p).value();
                if (!reclaimed_) {
                    pool->reclaim_unreferenced();
                    reclaimed_ = true;
                }
            }
        }
        return pool && pool->holds(rec.desc);
    };
    return live_values_waiting<TensorRecord>(*this, joined_, live);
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
