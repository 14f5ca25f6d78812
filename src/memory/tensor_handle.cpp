/*
 * Builds TensorHandles from a fresh pool allocation or from a descriptor whose reference the
 * caller already holds; both hand the pool and descriptor to the inherited PoolBacked constructor.
 */
#include "memory/tensor_handle.hpp"

#include <fmt/format.h>

namespace tavik {

TResult<TensorHandle> TensorHandle::alloc(std::shared_ptr<TensorPool> pool, std::span<const uint64_t> shape,
                                          TensorDtype dtype, Device device) {
    Tensor t = TAVIK_TRY(pool->alloc(shape, dtype, device));
    return TensorHandle(std::move(pool), t);
}

TResult<TensorHandle> TensorHandle::from_owned(const Tensor& tensor, std::shared_ptr<TensorPool> pool) {
    // Only the pool id is checked here; slot and generation are taken as given.
    if (tensor.pool_id != pool->pool_id())
        return err(TavikError::InvalidDescriptor{
            fmt::format("TensorHandle::from_owned: tensor.pool_id ({}) does not match pool.pool_id ({})",
                        tensor.pool_id, pool->pool_id())});
    return TensorHandle(std::move(pool), tensor);
}

}  // namespace tavik
