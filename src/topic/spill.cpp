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
    // The record's reference replaces the allocation's.
    if (auto retained = pool.try_retain(*t); !retained.ok()) {
        pool.release_ref(*t);
        return err(std::move(retained).error());
    }
    pool.release_ref(*t);
    return SpillRecord::from(*t, n);
}

TResult<SpillRecord> spill_to_pool(RingTopic& ring, const Encoding& encoding) {
    auto held = ring.get_or_create_spill_pool();
    if (!held.ok()) return err(std::move(held).error());
    return spill_into_pool(**held, encoding);
}

void spill_record_placed(RingTopic& ring, const SpillRecord& record) noexcept {
    if (auto pool = ring.get_or_create_spill_pool(); pool.ok()) (*pool)->disown(record.descriptor());
}

void release_spill_record(RingTopic& ring, const SpillRecord& record) noexcept {
    if (auto pool = ring.get_or_create_spill_pool(); pool.ok()) (*pool)->release_ref(record.descriptor());
}

std::optional<SpilledBytes> SpilledBytes::open(const SpillRecord& record, std::string_view topic, bool consume) {
    auto pool = get_or_create_pool(topic);
    if (!pool.ok()) {
        report_unusable_pool(topic, pool.error());
        return std::nullopt;
    }
    const Tensor desc = record.descriptor();
    if (!(*pool)->try_retain(desc).ok()) return std::nullopt;
    return SpilledBytes(std::move(pool).value(), desc, consume ? 2 : 1);
}

SpilledBytes::~SpilledBytes() {
    for (int i = 0; i < releases_; ++i) pool_->release_ref(desc_);
}

std::optional<std::span<const uint8_t>> SpilledBytes::bytes() const {
    auto slice = pool_->data_slice(desc_);
    if (!slice.ok() || slice->size() < desc_.size) return std::nullopt;
    return slice->first(desc_.size);
}

}  // namespace tavik
