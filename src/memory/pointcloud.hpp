// PointCloud: a pool allocation of N points of F values each, with the layout
// of a point's fields. Shared by every copy in every process like an image;
// reads of a descriptor the pool refuses, or one claiming more points than
// its allocation holds (see PoolBacked::bytes), give nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "memory/pointcloud_descriptor.hpp"
#include "memory/pool_backed.hpp"

namespace tavik {

class PointCloud : public PoolBacked<PointCloudDescriptor> {
public:
    // In the global pool "__tavik_global__".
    [[nodiscard]] static TResult<PointCloud> create(uint32_t points, uint32_t values_per_point, TensorDtype dtype);
    [[nodiscard]] static TResult<PointCloud> create_on(uint32_t points, uint32_t values_per_point,
                                                       TensorDtype dtype, std::shared_ptr<TensorPool> pool);
    [[nodiscard]] static TResult<PointCloud> from_owned(const PointCloudDescriptor& desc,
                                                        std::shared_ptr<TensorPool> pool);

    uint64_t point_count() const noexcept { return desc_.point_count(); }
    uint64_t values_per_point() const noexcept { return desc_.values_per_point(); }

    // The bytes of point `index`; nothing past the last point.
    std::optional<std::span<const uint8_t>> point_at(uint64_t index) const;
    // Replaces the data; `src` must be exactly the point cloud's size.
    [[nodiscard]] TResult<void> copy_from(std::span<const uint8_t> src);

    void set_timestamp_ns(uint64_t ns) noexcept { desc_.timestamp_ns = ns; }
    void set_frame_id(std::string_view id) { desc_.set_frame_id(id); }

private:
    using PoolBacked::PoolBacked;
};

}  // namespace tavik
