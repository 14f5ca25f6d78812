// TensorPool around fork(): the references a child takes for the values it
// inherits (see the top of tensor_pool.hpp).
#include "memory/tensor_pool.hpp"

#include <fmt/format.h>

#include "sys/sys_error.hpp"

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
    // The references are the child's now, and so is the description. A
    // child that got none shows them itself only in its fork step: until
    // then nobody would, and this process goes on showing them.
    if (!fork_description_ && !fork_taken_.empty()) holders_.keep_for_child(fork_taken_);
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
    // instead (same address, same bytes), now that its own references are
    // shown there, so what the parent holds ends with the parent.
    if (!holders_.shows_nothing()) {
        const int own = holders_.descriptor();
        // A part it cannot move (no address space left for it) keeps the
        // parent's description, and the parent's slots held, until this
        // child lets go of the pool or ends.
        if (own >= 0 && mapping_.rebind_shared(own)) mapped_from_ = sys::current_mark(own);
        return;
    }
    // Without a description of its own the child can show no reference:
    // what it inherited could be taken from it as soon as its parent lets
    // go. It keeps nothing of the file instead: its mapping reads zeros from
    // now on, never the bytes of whoever gets those slots next, its inherited
    // values refuse (refusal_here), and the pool's file is opened anew for
    // the values it makes (held_here).
    open_failure_ = holders_.open_failure();
    if (mapping_.make_private()) detached_.store(true, std::memory_order_release);
}

std::optional<TavikError> TensorPool::refusal_here(bool reading) const {
    if (detached_.load(std::memory_order_acquire)) {
        return TavikError(MemoryError::AllocationFailed{fmt::format(
            "tensor pool {}: this process is a fork() child that could not open the pool's file for itself at the "
            "fork ({}), so it holds nothing of what it inherited from the pool: its values and their arrays no "
            "longer show the pool's bytes (they read zeros). Make the values anew in the child (the pool's file "
            "is opened again for them), or fork where /proc is mounted and below the open-files limit",
            pool_id_, sys::OsError{open_failure_}.to_string())});
    }
    if (reading || !holders_.shows_nothing()) return std::nullopt;
    if (holders_.opened_here())
        return TavikError(MemoryError::AllocationFailed{fmt::format(
            "tensor pool {}: this process closed the descriptor the pool's file was opened with (its number now "
            "names another file, or none), and could not open the file again ({}): a value it made or kept now "
            "could be taken from it, so none is taken. Open the pool anew (TensorPool(pool_id)) while its file "
            "is at its path, or leave the runtime's descriptors open",
            pool_id_, sys::OsError{holders_.open_failure()}.to_string())});
    return TavikError(MemoryError::AllocationFailed{fmt::format(
        "tensor pool {}: this fork() child has no description of the pool's file of its own to show what it "
        "holds on ({}): a value it made or kept now could be taken from it once its parent ends, so none is "
        "taken. Leave a descriptor free (ulimit -n) or mount /proc",
        pool_id_, sys::OsError{holders_.open_failure()}.to_string())});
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
