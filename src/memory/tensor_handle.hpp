// TensorHandle: the in-process owner of one reference to one tensor
// allocation. The bytes are reached through the pool's data_slice,
// data_slice_mut and data_ptr with the handle's descriptor.
#pragma once

#include <memory>
#include <span>

#include "core/error.hpp"
#include "memory/pool_backed.hpp"

namespace tavik {

class TensorHandle : public PoolBacked<Tensor> {
public:
    // A new allocation of the pool, owned by the handle.
    [[nodiscard]] static TResult<TensorHandle> alloc(std::shared_ptr<TensorPool> pool,
                                                     std::span<const uint64_t> shape, TensorDtype dtype,
                                                     Device device);
    // Wraps a descriptor whose slot reference the caller already holds (just
    // allocated, or just retained with try_retain); the reference passes to
    // the handle. Fails when the descriptor belongs to another pool.
    [[nodiscard]] static TResult<TensorHandle> from_owned(const Tensor& tensor, std::shared_ptr<TensorPool> pool);

    const Tensor& tensor() const noexcept { return desc_; }

private:
    using PoolBacked::PoolBacked;
};

}  // namespace tavik
