/*
 * Builds point-cloud owners on pool allocations and reads or replaces their bytes. create finds
 * the global pool and hands off to create_on, which allocates a [points, values_per_point] tensor
 * and fills a named field layout for 3 or 4 values. from_owned wraps an existing descriptor only
 * when its pool id is the given pool's. point_at and copy_from reach the data only through bytes()
 * and bytes_mut(), so a descriptor claiming more than its allocation gives nothing or an error.
 */
#include "memory/pointcloud.hpp"

#include <fmt/format.h>

#include <cstring>

#include "memory/pool_registry.hpp"

namespace tavik {

TResult<PointCloud> PointCloud::create(uint32_t points, uint32_t values_per_point, TensorDtype dtype) {
    auto pool = TAVIK_TRY(get_or_create_pool(kGlobalPoolName));
    return create_on(points, values_per_point, dtype, std::move(pool));
}

TResult<PointCloud> PointCloud::create_on(uint32_t points, uint32_t values_per_point, TensorDtype dtype,
                                          std::shared_ptr<TensorPool> pool) {
    PointCloudDescriptor d;
    d.inner = TAVIK_TRY(pool->alloc({points, values_per_point}, dtype, pool->backend().device()));
    // The named layout describes float32 x, y, z (and intensity) whatever the
    // element type; other value counts carry no field layout.
    static constexpr const char* kNames[] = {"x", "y", "z", "i"};
    if (values_per_point == 3 || values_per_point == 4) {
        for (uint32_t i = 0; i < values_per_point; ++i) {
            // Only one byte is copied; the other three stay NUL from the descriptor's zeroed
            // arrays, so field_name(0) reads "x".
            std::memcpy(d.field_names[i], kNames[i], 1);
            // Offsets 0, 4, 8 and 12 for i = 0 to 3.
            d.field_offsets[i] = static_cast<uint16_t>(4 * i);
        }
        d.field_count = static_cast<uint8_t>(values_per_point);
        d.is_dense = 1;
    }
    return PointCloud(std::move(pool), d);
}

TResult<PointCloud> PointCloud::from_owned(const PointCloudDescriptor& desc, std::shared_ptr<TensorPool> pool) {
    if (desc.inner.pool_id != pool->pool_id())
        return err(TavikError::InvalidDescriptor{
            fmt::format("PointCloud::from_owned: descriptor pool_id ({}) does not match pool.pool_id ({})",
                        desc.inner.pool_id, pool->pool_id())});
    return PointCloud(std::move(pool), desc);
}

std::optional<std::span<const uint8_t>> PointCloud::point_at(uint64_t index) const {
    if (desc_.inner.ndim == 0 || index >= point_count()) return std::nullopt;
    // bytes() has checked that every point the cloud claims ends inside its
    // bytes, so these products cannot overflow.
    auto data = bytes();
    if (!data) return std::nullopt;
    // For example, 4 values of 4-byte elements give b = 16, so point 2 is bytes 32 to 47.
    const uint64_t b = values_per_point() * desc_.inner.element_bytes();
    return data->subspan(index * b, b);
}

TResult<void> PointCloud::copy_from(std::span<const uint8_t> src) {
    // The size is checked before bytes_mut, so a mismatched source never writes part of the data.
    if (src.size() != desc_.inner.size)
        return err(ValidationError::Other{fmt::format(
            "source buffer size ({}) doesn't match point cloud size ({})", src.size(), desc_.inner.size)});
    auto data = TAVIK_TRY(bytes_mut());
    // An empty span may have a null data pointer, which memcpy must not be given.
    if (!src.empty()) std::memcpy(data.data(), src.data(), src.size());
    return {};
}

}  // namespace tavik
