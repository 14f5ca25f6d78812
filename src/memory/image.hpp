// Image: a pool allocation shaped rows x columns (x channels) with the
// metadata a camera frame needs. Pixels live in the pool and are shared by
// every copy in every process; writers coordinate among themselves.
//
// Every pixel operation re-validates the descriptor: its bytes against its
// slot's allocation and its dimensions against those bytes (bytes(), see
// PoolBacked), then against the pool. When either refuses it (a descriptor
// from elsewhere claiming more than its allocation, or a slot reclaimed from
// a dead owner while this image held it), reads give nothing and writes
// change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/image_descriptor.hpp"
#include "memory/pool_backed.hpp"

namespace tavik {

class Image : public PoolBacked<ImageDescriptor> {
public:
    // In the global pool "__tavik_global__".
    [[nodiscard]] static TResult<Image> create(uint32_t width, uint32_t height, ImageEncoding encoding);
    [[nodiscard]] static TResult<Image> create_on(uint32_t width, uint32_t height, ImageEncoding encoding,
                                                  std::shared_ptr<TensorPool> pool);
    // Wraps a descriptor whose slot reference the caller already holds.
    [[nodiscard]] static TResult<Image> from_owned(const ImageDescriptor& desc, std::shared_ptr<TensorPool> pool);

    uint32_t width() const noexcept { return desc_.width(); }
    uint32_t height() const noexcept { return desc_.height(); }
    ImageEncoding encoding() const noexcept { return desc_.image_encoding(); }
    uint32_t step() const noexcept { return desc_.step; }

    // The bytes of pixel (x, y); nothing outside the image.
    std::optional<std::span<const uint8_t>> pixel(uint32_t x, uint32_t y) const;
    // Writes one pixel; false (no change) outside the image or for a pixel of
    // the wrong length.
    bool set_pixel(uint32_t x, uint32_t y, std::span<const uint8_t> value);
    // Repeats one pixel over the whole data; false for a pixel of the wrong
    // length.
    bool fill(std::span<const uint8_t> value);
    // A copy of the rectangle's rows, top to bottom; nothing when it does not
    // lie inside the image.
    std::optional<std::vector<uint8_t>> roi(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
    // Replaces the data; `src` must be exactly the image's size.
    [[nodiscard]] TResult<void> copy_from(std::span<const uint8_t> src);
    // This image when it is on the CPU (a copy of the owner), otherwise a CPU
    // copy in the global pool.
    [[nodiscard]] TResult<Image> to_cpu() const;

    void set_timestamp_ns(uint64_t ns) noexcept { desc_.timestamp_ns = ns; }
    void set_capture_ns(uint64_t ns) noexcept { desc_.capture_ns = ns; }
    void set_frame_id(std::string_view id) { desc_.set_frame_id(id); }

private:
    using PoolBacked::PoolBacked;
};

}  // namespace tavik
