#include "memory/depth_image.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "memory/pool_registry.hpp"

namespace tavik {

TResult<DepthImage> DepthImage::create(uint32_t width, uint32_t height, TensorDtype dtype) {
    auto pool = TAVIK_TRY(get_or_create_pool(kGlobalPoolName));
    return create_on(width, height, dtype, std::move(pool));
}

TResult<DepthImage> DepthImage::create_on(uint32_t width, uint32_t height, TensorDtype dtype,
                                          std::shared_ptr<TensorPool> pool) {
    DepthImageDescriptor d;
    d.inner = TAVIK_TRY(pool->alloc({height, width}, dtype, pool->backend().device()));
    return DepthImage(std::move(pool), d);
}

TResult<DepthImage> DepthImage::from_owned(const DepthImageDescriptor& desc, std::shared_ptr<TensorPool> pool) {
    if (desc.inner.pool_id != pool->pool_id())
        return err(TavikError::InvalidDescriptor{
            fmt::format("DepthImage::from_owned: descriptor pool_id ({}) does not match pool.pool_id ({})",
                        desc.inner.pool_id, pool->pool_id())});
    return DepthImage(std::move(pool), desc);
}

std::optional<float> DepthImage::get_depth(uint32_t x, uint32_t y) const {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return std::nullopt;
    const uint64_t k = uint64_t{y} * width() + x;
    const TensorDtype type = desc_.inner.element_type();
    if (type != TensorDtype::Float32 && type != TensorDtype::UInt16) return std::nullopt;
    auto data = pool_->data_slice(desc_.inner);
    if (!data) return std::nullopt;
    if (type == TensorDtype::Float32) {
        if (4 * k + 4 > data->size()) return std::nullopt;
        float v = 0;
        std::memcpy(&v, data->data() + 4 * k, 4);
        return v;
    }
    if (2 * k + 2 > data->size()) return std::nullopt;
    uint16_t v = 0;
    std::memcpy(&v, data->data() + 2 * k, 2);
    return desc_.depth_scale * static_cast<float>(v) / 1000.0f;
}

TResult<void> DepthImage::set_depth(uint32_t x, uint32_t y, float metres) {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return {};
    const uint64_t k = uint64_t{y} * width() + x;
    const TensorDtype type = desc_.inner.element_type();
    if (type == TensorDtype::Float32) {
        auto data = pool_->data_slice_mut(desc_.inner);
        if (data && 4 * k + 4 <= data->size()) std::memcpy(data->data() + 4 * k, &metres, 4);
        return {};
    }
    if (type != TensorDtype::UInt16) return {};
    const float mm = metres * 1000.0f / desc_.depth_scale;
    if (!std::isfinite(mm) || mm < 0.0f || mm > 65535.0f)
        return err(ValidationError::Other{fmt::format("Depth {}m maps to {}mm, which is outside u16 range [0, 65535]",
                                                      fixed_float(metres, 4), fixed_float(mm, 1))});
    const auto v = static_cast<uint16_t>(mm);  // truncated toward zero
    auto data = pool_->data_slice_mut(desc_.inner);
    if (data && 2 * k + 2 <= data->size()) std::memcpy(data->data() + 2 * k, &v, 2);
    return {};
}

}  // namespace tavik
