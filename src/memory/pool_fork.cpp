// TensorPool around fork(): the references a child takes for the values it
// inherits (see the top of tensor_pool.hpp).
#include "memory/tensor_pool.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "memory/pause_points.hpp"
#include "sys/current_pid.hpp"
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
                (void)holders_.hold(m.slot, m.generation);  // each release drops one hold
                release_ref(desc);
            }
        }
    }
    // Shown held before fork() returns anywhere: a parent that lets go of
    // its own references at once leaves the slots to the child.
    fork_token_ = 0;
    if (fork_taken_.empty()) return;
    fork_description_ = holders_.child_description(fork_taken_);
    if (fork_description_) return;
    // None could be made: the child says when it shows them on a description
    // of its own, by a lock on a byte of this fork's.
    const int why = holders_.open_failure();
    fork_awaits_child_ = why == EMFILE || why == ENFILE;
    // Asked in the parent's step, which holds every lock: the descriptor is
    // found now.
    fork_probe_ = holders_.descriptor();
    fork_probe_mark_ = sys::current_mark(fork_probe_);
    if (!fork_probe_mark_) fork_awaits_child_ = false;
    if (::getrandom(&fork_token_, sizeof fork_token_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof fork_token_))
        fork_token_ = sys::process_token() * 0x9E3779B97F4A7C15ull + ++forks_;
    if (fork_token_ == 0) fork_token_ = 1;
}

namespace {

// Asks `done` until it answers true or `within` has passed: at once at
// first, then every 200 microseconds. Only system calls: fit for the steps
// of a fork.
template <class Done>
bool poll_for(std::chrono::steady_clock::duration within, Done done) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (unsigned round = 0;; ++round) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (round < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace

bool TensorPool::child_showed_its_own() const noexcept {
    // A parent at its open-files limit made no description: the child opens
    // one by the file's path in its fork step, which runs at once. Where the
    // file could not be opened at all the child most likely cannot either,
    // and is not waited for.
    if (!fork_awaits_child_ || fork_token_ == 0 || !fork_probe_mark_) return false;
    pause_point(PoolStep::ParentLooksForChild);
    const int fd = fork_probe_;
    const sys::DescriptionMark mark = *fork_probe_mark_;
    const uint64_t token = fork_token_;
    const auto shown = [&] { return HolderLocks::shown_elsewhere(fd, mark, token); };
    if (!poll_for(kChildShowsWithin, shown)) return false;
    // The child waits for this answer before it goes on, and takes its lock
    // back once it has it: the answer is taken back once the child's lock
    // is gone (or the child, with it).
    if (HolderLocks::tell_heard(fd, mark, token, true)) {
        (void)poll_for(kChildShowsWithin, [&] { return !shown(); });
        (void)HolderLocks::tell_heard(fd, mark, token, false);
    }
    return true;
}

void TensorPool::in_parent() noexcept {
    // The references are the child's now, and so is the description. A
    // child that got none shows them itself only in its fork step: until
    // then nobody would, and this process goes on showing them, unless the
    // child says it does so within a moment.
    if (!fork_description_ && !fork_taken_.empty() && !child_showed_its_own()) holders_.keep_for_child(fork_taken_);
    fork_taken_.clear();
    fork_description_.reset();
    fork_token_ = 0;
}

void TensorPool::in_child() noexcept {
    holders_.adopt(std::move(fork_description_), fork_taken_);
    const std::vector<HolderLocks::Inherited> taken = std::move(fork_taken_);
    fork_taken_.clear();
    const uint64_t token = std::exchange(fork_token_, 0);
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
        // Its references are shown: the parent that waits for that (it could
        // make this child no description) is told.
        // It waits for the parent's answer: a child that went on could end,
        // and its lock with it, before a parent that looks late saw it.
        if (token != 0 && holders_.say_shown(token)) {
            pause_point(PoolStep::ChildAwaitsParent);
            (void)poll_for(kChildShowsWithin, [&] { return holders_.heard(token); });
            holders_.unsay_shown(token);
        }
        const int own = holders_.descriptor();
        // A part it cannot move (no address space left for it) keeps the
        // parent's description, and the parent's slots held, until this
        // child lets go of the pool or ends.
        if (own >= 0 && mapping_.rebind_shared(own)) mapped_from_ = sys::current_mark(own);
        return;
    }
    // Without a description of its own the child can show no reference:
    // what it inherited could be taken from it as soon as its parent lets
    // go. So it holds none: the references its parent took for it are given
    // back now, while its mapping is still the file's, as its values would
    // give them back (a slot its parent has let go of meanwhile goes back to
    // the pool). And it keeps nothing of the file: its mapping reads zeros
    // from now on, never the bytes of whoever gets those slots next, its
    // inherited values refuse (refusal_here), and the pool's file is opened
    // anew for the values it makes (held_here).
    for (const HolderLocks::Inherited& t : taken) {
        Tensor desc;
        desc.pool_id = pool_id_;
        desc.slot_id = t.slot;
        desc.generation = t.generation;
        for (uint32_t i = 0; i < t.count; ++i) release_ref(desc);
    }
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
    return unshown();
}

TavikError TensorPool::unshown() const {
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
            (void)holders_.hold(t.slot, t.generation);
            release_ref(desc);
        }
    }
    fork_taken_.clear();
    fork_description_.reset();
}

}  // namespace tavik
