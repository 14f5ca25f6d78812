// TensorPool: taking back the slots of dead owners.
#include "memory/tensor_pool.hpp"
#include "sys/liveness.hpp"

namespace tavik {

namespace {
// Owners are judged as the participant table does: a refused signal-0 probe
// (another user's process included) counts as dead.
bool owner_alive(uint32_t pid) {
    return sys::is_process_alive(static_cast<pid_t>(static_cast<int32_t>(pid)), sys::PermissionDenied::CountsDead);
}
}  // namespace

uint32_t TensorPool::reclaim_dead_owners() noexcept {
    // A slot is referenced while any process shows it as held, this one
    // included; a region going back into use gives its old pages back.
    class Hooks final : public ReclaimHooks {
    public:
        explicit Hooks(TensorPool& pool) : pool_(pool) {}
        bool referenced(uint32_t slot) const noexcept override {
            return pool_.holders_.held_here(slot) || pool_.holders_.held_elsewhere(slot);
        }
        void region_returned(uint32_t slot) noexcept override {
            const SlotRecord& s = pool_.table_.slot(slot);
            const uint64_t offset = s.offset.load(std::memory_order_acquire);
            const uint64_t capacity = s.capacity.load(std::memory_order_relaxed);
            uint64_t end = 0;
            if (capacity != 0 && !__builtin_add_overflow(offset, capacity, &end) && end <= pool_.pool_size_)
                pool_.clear_region(offset, capacity, capacity);
        }

    private:
        TensorPool& pool_;
    };
    Hooks hooks(*this);
    return table_.reclaim_dead_owners(owner_alive, &hooks);
}

}  // namespace tavik
