#include "topic/slot_growth.hpp"

#include <algorithm>
#include <cstring>

#include "core/diag.hpp"
#include "topic/migration.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
}  // namespace

uint64_t grown_slot_size(uint64_t needed, uint64_t current) noexcept {
    const uint64_t v = needed + needed / 4;
    uint64_t candidate = 1;
    while (candidate < v + 16) candidate <<= 1;
    return std::max(candidate, 2 * current);
}

bool auto_grow_slot_size(RingTopic& ring, uint64_t needed) {
    LocalState& l = ring.local();
    const uint64_t old_slot = l.slot_size;
    const uint64_t new_slot = grown_slot_size(needed, old_slot);
    const uint64_t capacity = l.capacity;
    if (capacity == 0) return false;
    const bool co_located = ring.header().co_located.load(acquire) == 1;
    const uint64_t total = kTopicHeaderSize + (co_located ? 0 : 8 * capacity) + new_slot * capacity;
    if (new_slot > UINT32_MAX) return false;

    BackendMigrator migrator(ring.header());
    if (!migrator.lock_for_change()) return false;
    TopicHeader* h = &ring.header();
    const uint64_t published = h->slot_size.load(acquire);
    if (published >= new_slot) {
        // Another participant grew the slots meanwhile: adopt its geometry.
        h->migration_lock.store(0, release);  // pairs with the acquire loads of the lock byte
        ring.handle_epoch_change();
        return true;
    }

    const uint64_t before = ring.region().len();
    if (auto grown = ring.region().grow(total); !grown.ok()) {
        h->migration_lock.store(0, release);  // pairs with the acquire loads of the lock byte
        diag::log(diag::Level::Warning, "tavik::topic", "Topic '{}': failed to grow SHM from {} to {} bytes for slot_size {}",
                  ring.name(), before, total, new_slot);
        return false;
    }
    h = &ring.header();
    migrator = BackendMigrator(*h);
    migrator.quiesce();

    // Slots already written move to their places under the new stride,
    // highest first: slot i only moves up, over slots already moved.
    uint8_t* slots = reinterpret_cast<uint8_t*>(h) + kTopicHeaderSize + (co_located ? 0 : 8 * capacity);
    for (uint64_t i = capacity; i-- > 1;) std::memmove(slots + i * new_slot, slots + i * published, published);

    h->slot_size.store(static_cast<uint32_t>(new_slot), release);  // pairs with RingGeometry::read
    migrator.commit_and_unlock();
    ring.handle_epoch_change();
    diag::log(diag::Level::Info, "tavik::topic", "Topic '{}': auto-grew slot_size {} → {} bytes ({} total SHM)",
              ring.name(), old_slot, new_slot, total);
    return true;
}

}  // namespace tavik
