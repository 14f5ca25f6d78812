#include "topic/spill.hpp"

#include <fmt/format.h>

#include "memory/pool_registry.hpp"
#include "topic/ring_topic.hpp"

namespace tavik {

Tensor SpillRecord::descriptor() const noexcept {
    Tensor t;
    t.pool_id = pool_id;
    t.slot_id = slot_id;
    t.generation = generation;
    t.offset = offset;
    t.size = length;
    t.dtype = static_cast<uint8_t>(TensorDtype::UInt8);
    t.ndim = 1;
    t.shape[0] = length;
    return t;
}

SpillRecord SpillRecord::from(const Tensor& t, uint64_t length) noexcept {
    SpillRecord r;
    r.pool_id = t.pool_id;
    r.slot_id = t.slot_id;
    r.generation = t.generation;
    r.offset = t.offset;
    r.length = length;
    return r;
}

TResult<std::shared_ptr<TensorPool>> open_spill_pool(std::string_view topic) {
    auto pool = get_or_create_pool(topic);
    if (!pool.ok()) {
        report_unusable_pool(topic, pool.error());
        return pool;
    }
    // Spill records in the ring hold references of their own.
    (*pool)->serve_ring_records();
    return pool;
}

TResult<std::shared_ptr<TensorPool>> RingTopic::get_or_create_spill_pool() {
    if (spill_pool_) return spill_pool_;
    spill_pool_ = TAVIK_TRY(open_spill_pool(name_));
    return spill_pool_;
}

namespace {
// The topic's pool of spilled messages, as get_or_create_spill_pool gives it,
// without copying the handle's pointer to it once the handle holds one.
TResult<TensorPool*> spill_pool_of(RingTopic& ring) {
    if (TensorPool* held = ring.spill_pool()) return held;
    auto pool = ring.get_or_create_spill_pool();
    if (!pool.ok()) return err(std::move(pool).error());
    return pool->get();
}
}  // namespace

TResult<SpillRecord> spill_into_pool(TensorPool& pool, const Encoding& encoding) {
    const uint64_t n = encoding.size;
    auto t = pool.alloc({n}, TensorDtype::UInt8, Device::cpu());
    if (!t.ok()) return err(std::move(t).error());
    auto dst = pool.data_slice_mut(*t);
    if (!dst.ok() || dst->size() < n) {
        pool.release_ref(*t);
        if (!dst.ok()) return err(std::move(dst).error());
        return err(MemoryError::AllocationFailed{fmt::format("a spill slot of {} bytes for {} bytes", dst->size(), n)});
    }
    encoding.write_into(dst->first(n));
    // The allocation's reference, shown as this process's, is the record's.
    return SpillRecord::from(*t, n);
}

TResult<SpillRecord> spill_to_pool(RingTopic& ring, const Encoding& encoding) {
    auto held = spill_pool_of(ring);
    if (!held.ok()) return err(std::move(held).error());
    return spill_into_pool(**held, encoding);
}

void spill_record_placed(RingTopic& ring, const SpillRecord& record) noexcept {
    if (auto pool = spill_pool_of(ring); pool.ok()) (*pool)->disown(record.descriptor());
}

void release_spill_record(RingTopic& ring, const SpillRecord& record) noexcept {
    if (auto pool = spill_pool_of(ring); pool.ok()) (*pool)->release_ref(record.descriptor());
}

std::optional<SpilledBytes> SpilledBytes::open(const SpillRecord& record, RingTopic& ring, bool consume) {
    // The pool the handle holds, as the registry gives it while this process
    // holds its file (see get_or_create_pool); else the registry's, opened
    // anew.
    TensorPool* pool = ring.spill_pool();
    std::shared_ptr<TensorPool> opened;
    if (pool == nullptr || !pool->held_here()) {
        auto found = get_or_create_pool(ring.name());
        if (!found.ok()) {
            report_unusable_pool(ring.name(), found.error());
            return std::nullopt;
        }
        opened = std::move(found).value();
        pool = opened.get();
    }
    const Tensor desc = record.descriptor();
    if (consume) {
        // The record's reference, which the reader took over, is its own
        // while it reads: no other is taken for it (nor a lock shown on the
        // pool file for it, a system call at each end), and the bytes are
        // checked to be still the record's once they are decoded (intact).
        if (!pool->holds(desc)) return std::nullopt;
    } else if (!pool->try_retain(desc).ok()) {
        return std::nullopt;
    }
    return SpilledBytes(*pool, std::move(opened), desc, consume);
}

SpilledBytes::~SpilledBytes() {
    if (releases_) pool_->release_ref(desc_);
}

bool SpilledBytes::intact() const noexcept {
    if (!consumed_) return true;
    // The bytes were read before: a slot taken back meanwhile (an exhausted
    // pool takes back the messages of senders it judges ended) shows a new
    // generation, or no reference, from here on.
    std::atomic_thread_fence(std::memory_order_acquire);
    return pool_->holds(desc_);
}

std::optional<std::span<const uint8_t>> SpilledBytes::bytes() const {
    auto slice = pool_->data_slice(desc_);
    if (!slice.ok() || slice->size() < desc_.size) return std::nullopt;
    return slice->first(desc_.size);
}

}  // namespace tavik
