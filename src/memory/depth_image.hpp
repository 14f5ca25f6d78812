// DepthImage: one depth per pixel in a pool allocation, either float32 metres
// or uint16 units that depth_scale turns into millimetres. Reads of a
// descriptor the pool refuses, or one claiming more pixels than its
// allocation holds (see PoolBacked::bytes), give nothing; writes change
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "memory/depth_image_descriptor.hpp"
#include "memory/pool_backed.hpp"

namespace tavik {

// Minimum, maximum and mean in metres of an image's valid depths (finite and
// above zero); the mean is the double-precision sum over the count.
struct DepthStatistics {
    float min = 0;
    float max = 0;
    float mean = 0;
};

class DepthImage : public PoolBacked<DepthImageDescriptor> {
public:
    // In the global pool "__tavik_global__".
    [[nodiscard]] static TResult<DepthImage> create(uint32_t width, uint32_t height, TensorDtype dtype);
    [[nodiscard]] static TResult<DepthImage> create_on(uint32_t width, uint32_t height, TensorDtype dtype,
                                                       std::shared_ptr<TensorPool> pool);
    [[nodiscard]] static TResult<DepthImage> from_owned(const DepthImageDescriptor& desc,
                                                        std::shared_ptr<TensorPool> pool);

    uint32_t width() const noexcept { return desc_.width(); }
    uint32_t height() const noexcept { return desc_.height(); }

    // Depth in metres at (x, y); nothing outside the image or for element
    // types other than float32 and uint16.
    std::optional<float> get_depth(uint32_t x, uint32_t y) const;
    // Stores a depth in metres. Outside the image, or for other element
    // types, nothing happens. A uint16 image refuses a depth whose
    // millimetres fall outside [0, 65535].
    [[nodiscard]] TResult<void> set_depth(uint32_t x, uint32_t y, float metres);
    // The statistics of the valid depths, row by row; nothing when there are
    // none (or for element types other than float32 and uint16).
    // InvalidDescriptor when the image claims more pixels than its
    // allocation holds: it is refused before any pixel is read.
    [[nodiscard]] TResult<std::optional<DepthStatistics>> statistics() const;

    void set_depth_scale(float scale) noexcept { desc_.depth_scale = scale; }
    void set_depth_range(uint16_t min_depth, uint16_t max_depth) noexcept {
        desc_.min_depth = min_depth;
        desc_.max_depth = max_depth;
    }
    void set_timestamp_ns(uint64_t ns) noexcept { desc_.timestamp_ns = ns; }
    void set_capture_ns(uint64_t ns) noexcept { desc_.capture_ns = ns; }
    void set_frame_id(std::string_view id) { desc_.set_frame_id(id); }

private:
    using PoolBacked::PoolBacked;
};

}  // namespace tavik
