#include "memory/depth_image.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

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

// The depth in metres of pixel k (row-major) of `data`, the bytes of an image
// of element type `type` (float32 or uint16) whose rows and columns lie inside
// them, so that k and its bytes do too.
namespace {
float depth_at(std::span<const uint8_t> data, TensorDtype type, uint64_t k, float depth_scale) {
    if (type == TensorDtype::Float32) {
        float v = 0;
        std::memcpy(&v, data.data() + 4 * k, 4);
        return v;
    }
    uint16_t v = 0;
    std::memcpy(&v, data.data() + 2 * k, 2);
    return depth_scale * static_cast<float>(v) / 1000.0f;
}

bool holds_depths(TensorDtype type) { return type == TensorDtype::Float32 || type == TensorDtype::UInt16; }
}  // namespace

std::optional<float> DepthImage::get_depth(uint32_t x, uint32_t y) const {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return std::nullopt;
    const TensorDtype type = desc_.inner.element_type();
    if (!holds_depths(type)) return std::nullopt;
    auto data = bytes();
    if (!data) return std::nullopt;
    return depth_at(*data, type, uint64_t{y} * width() + x, desc_.depth_scale);
}

TResult<void> DepthImage::set_depth(uint32_t x, uint32_t y, float metres) {
    if (desc_.inner.ndim < 2 || x >= width() || y >= height()) return {};
    const uint64_t k = uint64_t{y} * width() + x;
    const TensorDtype type = desc_.inner.element_type();
    if (type == TensorDtype::Float32) {
        auto data = bytes_mut();
        if (data) std::memcpy(data->data() + 4 * k, &metres, 4);
        return {};
    }
    if (type != TensorDtype::UInt16) return {};
    const float mm = metres * 1000.0f / desc_.depth_scale;
    if (!std::isfinite(mm) || mm < 0.0f || mm > 65535.0f)
        return err(ValidationError::Other{fmt::format("Depth {}m maps to {}mm, which is outside u16 range [0, 65535]",
                                                      fixed_float(metres, 4), fixed_float(mm, 1))});
    const auto v = static_cast<uint16_t>(mm);  // truncated toward zero
    auto data = bytes_mut();
    if (data) std::memcpy(data->data() + 2 * k, &v, 2);
    return {};
}

TResult<std::optional<DepthStatistics>> DepthImage::statistics() const {
    // The claim is checked once, before the walk: no pixel past the
    // allocation is visited, however many rows the descriptor names.
    if (!within_size()) return err(beyond());
    const uint32_t h = height();
    const uint32_t w = width();
    const TensorDtype type = desc_.inner.element_type();
    // The bytes through the pool's checked access, once for the whole walk:
    // a slot no longer the value's has no depths to give.
    auto data = bytes();
    if (!data || desc_.inner.ndim < 2 || h == 0 || w == 0 || !holds_depths(type))
        return std::optional<DepthStatistics>();
    uint64_t count = 0;
    double sum = 0;
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (uint64_t k = 0, n = uint64_t{h} * w; k < n; ++k) {
        const float d = depth_at(*data, type, k, desc_.depth_scale);
        if (!std::isfinite(d) || d <= 0) continue;  // missing depths
        ++count;
        sum += static_cast<double>(d);
        if (d < lo) lo = d;
        if (d > hi) hi = d;
    }
    if (count == 0) return std::optional<DepthStatistics>();
    return std::optional<DepthStatistics>(
        DepthStatistics{lo, hi, static_cast<float>(sum / static_cast<double>(count))});
}

}  // namespace tavik
