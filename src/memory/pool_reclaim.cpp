// TensorPool: taking back the slots whose references all belong to dead
// processes.
#include <chrono>

#include "memory/tensor_pool.hpp"
#include "sys/diag.hpp"

namespace tavik {

namespace {
constexpr std::string_view kTarget = "tavik::memory::tensor_pool";
}  // namespace

uint32_t TensorPool::reclaim_unreferenced(bool exhausted) noexcept {
    last_reclaim_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // Spill records in a ring hold references that no process shows: there,
    // only an exhausted pool takes back the slots of dead owners.
    SlotTable::ReclaimScope scope = SlotTable::ReclaimScope::Unreferenced;
    if (holders_.ring_records()) {
        if (!exhausted) return 0;
        scope = SlotTable::ReclaimScope::DeadOwners;
    }
    // Slots kept for topic receivers stay until the pool needs their room.
    // Owners are judged as the participant table judges: a refused signal-0
    // probe (another user's process included) counts as dead. The reclaim
    // that runs now and then beside an allocation never waits for a change
    // left in flight by a killed process: only one for an exhausted pool does.
    const uint32_t n =
        reclaim_slots(ProcessProbe(processes_, sys::PermissionDenied::CountsDead), scope, exhausted, exhausted);
    settle_orphans();
    return n;
}

uint32_t TensorPool::take_back_orphans() noexcept {
    // Only the slots left to a reclaim (their owner is no process); those
    // that still cannot be given back are left again, and counted again.
    return reclaim_slots([](uint64_t owner) { return owner != kOrphanOwner; }, SlotTable::ReclaimScope::DeadOwners,
                         false, false);
}

uint32_t TensorPool::reclaim_slots(ProcessProbe alive, SlotTable::ReclaimScope scope, bool take_kept,
                                   bool wait_for_drain) noexcept {
    // A slot is referenced while any process shows it as held, this one
    // included; a slot taken back has its region cleared (its dead
    // allocation's bytes go) and returned to the free space.
    class Hooks final : public ReclaimHooks {
    public:
        explicit Hooks(TensorPool& pool) : pool_(pool) {}
        bool referenced(uint32_t slot) const noexcept override {
            return pool_.holders_.held_here(slot) || pool_.holders_.held_elsewhere(slot);
        }
        uint64_t reclaimer() const noexcept override { return pool_.processes_.self(); }
        void free_slot(uint32_t slot) noexcept override {
            // Only a region the free space gave the slot is its own: what a
            // claimant that died (or lost its holding) before that wrote
            // into the record may be another's.
            if (pool_.regions_.owns_region(slot)) {
                const SlotRecord& s = pool_.table_.slot(slot);
                const uint64_t offset = s.offset.load(std::memory_order_acquire);
                const uint64_t capacity = s.capacity.load(std::memory_order_relaxed);
                uint64_t end = 0;
                if (capacity != 0 && !__builtin_add_overflow(offset, capacity, &end) && end <= pool_.pool_size_)
                    pool_.clear_region(offset, capacity, capacity);
            }
            pool_.unclaim_slot(slot);
        }

    private:
        TensorPool& pool_;
    };
    Hooks hooks(*this);
    return table_.reclaim(alive, &hooks, scope, take_kept, wait_for_drain);
}

void TensorPool::reclaim_now_and_then() noexcept {
    constexpr int64_t kEveryNs = 1'000'000'000;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = last_reclaim_ns_.load(std::memory_order_relaxed);
    if (now - last < kEveryNs) return;
    // One thread of the handle runs it.
    if (!last_reclaim_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    const uint32_t n = reclaim_unreferenced(false);
    if (n > 0) diag::log(diag::Level::Info, kTarget, "Reclaimed {} tensor slot(s) from dead process(es)", n);
}

}  // namespace tavik
