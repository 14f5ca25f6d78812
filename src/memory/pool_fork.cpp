// TensorPool around fork(): the references a child takes for the values it
// inherits (see the top of tensor_pool.hpp).
#include "memory/tensor_pool.hpp"

namespace tavik {

void TensorPool::mark_inheritable(const Tensor& t) noexcept {
    if (t.pool_id == pool_id_) holders_.mark_inheritable(t.slot_id, t.generation);
}

bool TensorPool::unmark_inheritable(const Tensor& t) noexcept {
    return t.pool_id == pool_id_ && holders_.unmark_inheritable(t.slot_id, t.generation);
}

void TensorPool::before_fork() noexcept {
    fork_taken_.clear();
    fork_description_.reset();
    std::vector<HolderLocks::Inherited> marked;
    holders_.inheritable(marked);
    // Taken in the slot's reference window, as any copy is: a slot this
    // process still references keeps its allocation meanwhile.
    for (const HolderLocks::Inherited& m : marked) {
        if (m.slot >= max_slots_) continue;
        Tensor desc;
        desc.pool_id = pool_id_;
        desc.slot_id = m.slot;
        desc.generation = m.generation;
        uint32_t taken = 0;
        {
            RefWindow window(table_, m.slot);
            if (!window.entered() || !table_.names_current(desc)) continue;
            while (taken < m.count && table_.add_ref(m.slot, m.generation)) ++taken;
            // Inside the window only a takeover of the guard moves the
            // generation: the increments then landed on the voided count.
            if (!table_.names_current(desc))
                for (; taken != 0; --taken) (void)table_.drop_ref(m.slot, m.generation);
        }
        if (taken == 0) continue;
        try {
            fork_taken_.push_back(HolderLocks::Inherited{m.slot, taken, m.generation});
        } catch (...) {
            // Not the child's after all: given back at once.
            for (uint32_t i = 0; i < taken; ++i) {
                holders_.hold(m.slot, m.generation);  // each release drops one hold
                release_ref(desc);
            }
        }
    }
    // Shown held before fork() returns anywhere: a parent that lets go of
    // its own references at once leaves the slots to the child.
    if (!fork_taken_.empty()) fork_description_ = holders_.child_description(fork_taken_);
}

void TensorPool::in_parent() noexcept {
    // The references and the description are the child's now.
    fork_taken_.clear();
    fork_description_.reset();
}

void TensorPool::in_child() noexcept {
    holders_.adopt(std::move(fork_description_), fork_taken_);
    fork_taken_.clear();
    // The parent's references, to be given back by the parent.
    deferred_.clear();
    deferred_count_.store(0, std::memory_order_relaxed);
    // The inherited mapping keeps the parent's description of the file open,
    // and with it the parent's locks: the slots the parent shows as held would
    // stay held after it ended, for as long as this child lives, whatever the
    // child let go of. The child maps the file through its own description
    // instead (same address, same bytes), so what the parent holds ends with
    // the parent. Should that fail, the parent's slots merely stay held until
    // the child ends.
    (void)mapping_.rebind_shared(holders_.descriptor());
}

void TensorPool::give_back_untaken() noexcept {
    for (const HolderLocks::Inherited& t : fork_taken_) {
        Tensor desc;
        desc.pool_id = pool_id_;
        desc.slot_id = t.slot;
        desc.generation = t.generation;
        for (uint32_t i = 0; i < t.count; ++i) {
            // Each release drops one hold of this handle: one is shown first.
            holders_.hold(t.slot, t.generation);
            release_ref(desc);
        }
    }
    fork_taken_.clear();
    fork_description_.reset();
}

}  // namespace tavik
