// PoolBacked<D>: the in-process owner of one reference to one pool slot,
// pairing a descriptor D (a Tensor, or a record whose `inner` is one) with a
// shared pointer to the pool that holds the data.
//
// Copying adds a slot reference while the descriptor still names the slot's
// current generation (a copy of a stale owner holds none); destruction gives
// the reference back through the pool's release_ref. A moved-from owner holds
// nothing. The pool stays mapped while any owner exists.
//
// An owner that a fork() child inherits and goes on using (the value of a
// Python object) is marked inheritable, so that every child holds a
// reference of its own for it, and ends with let_go instead of its
// destructor's release: in a child that could not take a reference it forgets
// the parent's instead of giving it back.
//
// The bytes are reached through bytes() and bytes_mut(), which check first
// that the bytes the descriptor names lie inside its slot's allocation and
// the dimensions it claims inside those bytes (within_size): a descriptor
// received from elsewhere may claim any place and any shape.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "memory/tensor.hpp"
#include "memory/tensor_pool.hpp"

namespace tavik {

template <class D>
class PoolBacked {
public:
    PoolBacked(const PoolBacked& o) : pool_(o.pool_), desc_(o.desc_) {
        if (pool_) pool_->add_ref(inner());
    }
    PoolBacked(PoolBacked&& o) noexcept : pool_(std::move(o.pool_)), desc_(o.desc_) {}
    PoolBacked& operator=(PoolBacked o) noexcept {
        std::swap(pool_, o.pool_);
        std::swap(desc_, o.desc_);
        return *this;
    }
    ~PoolBacked() {
        if (pool_) pool_->release_ref(inner());
    }

    // Marks the reference inheritable (TensorPool::mark_inheritable).
    void inheritable() noexcept {
        if (pool_) pool_->mark_inheritable(inner());
    }
    // Ends an inheritable owner: gives the reference back when it is this
    // process's, forgets it otherwise. Holds nothing afterwards.
    void let_go() noexcept {
        if (!pool_) return;
        if (pool_->unmark_inheritable(inner())) pool_->release_ref(inner());
        pool_.reset();
    }

    // Whether the bytes the descriptor names (its offset and size) lie inside
    // its slot's allocation (TensorPool::within_allocation).
    bool in_allocation() const noexcept { return !pool_ || pool_->within_allocation(inner()); }
    // Whether the descriptor's claim lies within its allocation: its bytes
    // inside the slot's (in_allocation) and the dimensions it claims inside
    // those bytes (the descriptor's within_size()). The one check every
    // operation on the value's data, or on its dimensions, makes first.
    bool within_size() const noexcept { return in_allocation() && desc_.within_size(); }
    // The value's bytes: InvalidDescriptor when the descriptor claims more
    // than its allocation holds, else what the pool's checked access answers.
    [[nodiscard]] TResult<std::span<const uint8_t>> bytes() const {
        if (!within_size()) return err(beyond());
        return pool_->data_slice(inner());
    }
    [[nodiscard]] TResult<std::span<uint8_t>> bytes_mut() const {
        if (!within_size()) return err(beyond());
        return pool_->data_slice_mut(inner());
    }

    const D& descriptor() const noexcept { return desc_; }
    const std::shared_ptr<TensorPool>& pool() const noexcept { return pool_; }
    // The tensor descriptor of the data.
    const Tensor& inner() const noexcept {
        if constexpr (std::is_same_v<D, Tensor>)
            return desc_;
        else
            return desc_.inner;
    }

protected:
    TavikError beyond() const {
        if (!in_allocation())
            return TavikError::InvalidDescriptor{"the " + std::to_string(inner().size) + " bytes at offset " +
                                                 std::to_string(inner().offset) +
                                                 " it names lie outside its allocation"};
        return TavikError::InvalidDescriptor{
            "the dimensions it claims exceed its allocation of " + std::to_string(inner().size) + " bytes"};
    }

    // Takes over one slot reference that the caller already holds.
    PoolBacked(std::shared_ptr<TensorPool> pool, const D& desc) noexcept : pool_(std::move(pool)), desc_(desc) {}

    std::shared_ptr<TensorPool> pool_;
    D desc_;
};

}  // namespace tavik
