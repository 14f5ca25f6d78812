// TensorPool: taking back the slots whose references all belong to dead
// processes, and the values kept for topic receivers giving way to new
// allocations that find no room.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "memory/tensor_pool.hpp"
#include "sys/diag.hpp"
#include "sys/dir_handle.hpp"
#include "sys/shm_layout.hpp"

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
        void free_slot(uint32_t slot) noexcept override { pool_.free_voided(slot, false); }

    private:
        TensorPool& pool_;
    };
    Hooks hooks(*this);
    return table_.reclaim(alive, &hooks, scope, take_kept, wait_for_drain);
}

void TensorPool::free_voided(uint32_t slot, bool give_pages) noexcept {
    // Only a region the free space gave the slot is its own: what a claimant
    // that died (or lost its holding) before that wrote into the record may
    // be another's.
    if (regions_.owns_region(slot)) {
        const SlotRecord& s = table_.slot(slot);
        const uint64_t offset = s.offset.load(std::memory_order_acquire);
        const uint64_t capacity = s.capacity.load(std::memory_order_relaxed);
        uint64_t end = 0;
        if (capacity != 0 && !__builtin_add_overflow(offset, capacity, &end) && end <= pool_size_)
            clear_region(offset, capacity, capacity, give_pages);
    }
    unclaim_slot(slot);
}

uint64_t TensorPool::give_way(KeptSlot& cursor, bool give_pages) noexcept {
    if (refusal_here(false)) return 0;
    const uint64_t me = processes_.self();
    // A slot that a holder took up since the look, or whose guard another
    // process holds this instant, is passed over for the next.
    for (cursor = table_.kept_longest(cursor); cursor.slot != kNoSlot; cursor = table_.kept_longest(cursor)) {
        if (!table_.take_kept(cursor.slot, me)) continue;
        const uint64_t bytes = table_.slot(cursor.slot).capacity.load(std::memory_order_relaxed);
        free_voided(cursor.slot, give_pages);
        settle_orphans();
        return std::max<uint64_t>(bytes, 1);
    }
    return 0;
}

namespace {

// The pools this process has open but `self`, each with a cursor from the
// first of its kept values.
void list_open_pools(const TensorPool* self, std::vector<TensorPool::OtherPool>& others) {
    for (auto& pool : TensorPool::open_here())
        if (pool.get() != self) others.push_back(TensorPool::OtherPool{std::move(pool), {}});
}

// The pools of this process's namespace that it does not have open, opened
// for the while (never made: a file another program is making, or of
// another release, is passed over), each to leave its file as it found it.
void list_other_pools(std::vector<TensorPool::OtherPool>& others, uint32_t self_id) {
    std::vector<uint32_t> ids;
    {
        auto listing = sys::DirHandle::open_nofollow(sys::shm_base_dir() / sys::kTensorsDir);
        if (!listing) return;
        while (auto e = listing->next()) {
            const std::optional<uint32_t> id = sys::pool_id_of_file(e->name);
            if (!id || *id == self_id) continue;
            if (std::any_of(others.begin(), others.end(), [&](const auto& o) { return o.pool->pool_id() == *id; }))
                continue;
            ids.push_back(*id);
        }
    }
    for (const uint32_t id : ids) {
        auto pool = TensorPool::open(id);
        if (!pool) continue;
        // Its file stays as this process found it, whoever holds it (the
        // messages of a topic whose receivers have not opened it yet).
        (*pool)->leave_file_as_found();
        others.push_back(TensorPool::OtherPool{std::move(*pool), {}});
    }
}

}  // namespace

bool TensorPool::make_way(KeptSlot& cursor, bool pages, std::vector<OtherPool>& others, int& listed) noexcept {
    if (!pages) return give_way(cursor, false) != 0;
    // The pages of /dev/shm are shared by every pool: those that hold no
    // value go first, then those of the values kept for topic receivers,
    // this pool's first, in the pools this process has open, then in the
    // other pools of its namespace (another program's topic's), opened for
    // the while.
    const auto free_pages = [&](size_t first) {
        for (size_t i = first; i < others.size(); ++i)
            if (others[i].pool->give_back_free_pages() != 0) return true;
        return false;
    };
    const auto kept_values = [&](size_t first) {
        for (size_t i = first; i < others.size(); ++i)
            if (others[i].pool->give_way(others[i].cursor, true) != 0) return true;
        return false;
    };
    try {
        if (listed == 0) {
            listed = 1;
            list_open_pools(this, others);
        }
        if (give_back_free_pages() != 0 || free_pages(0) || give_way(cursor, true) != 0 || kept_values(0)) return true;
        if (listed == 1) {
            listed = 2;
            const size_t first = others.size();
            list_other_pools(others, pool_id_);
            return free_pages(first) || kept_values(first);
        }
    } catch (...) {
        // Out of memory for the lists: what was listed gave its room.
    }
    return false;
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
