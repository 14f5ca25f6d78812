// ImageEncoding: the eleven pixel layouts of an image, one byte in a
// descriptor. A stored code above 10 is read as rgb8.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/compact.hpp"
#include "memory/tensor_dtype.hpp"

namespace tavik {

enum class ImageEncoding : uint8_t {
    Mono8 = 0,
    Mono16 = 1,
    Rgb8 = 2,
    Bgr8 = 3,
    Rgba8 = 4,
    Bgra8 = 5,
    Yuv422 = 6,
    Mono32F = 7,
    Rgb32F = 8,
    BayerRggb8 = 9,
    Depth16 = 10,
};

inline constexpr uint32_t kImageEncodingCount = 11;

constexpr ImageEncoding encoding_from_code(uint8_t code) noexcept {
    return code < kImageEncodingCount ? static_cast<ImageEncoding>(code) : ImageEncoding::Rgb8;
}

// "mono8", "rgb32f", "bayer_rggb8", ...
std::string_view encoding_name(ImageEncoding e) noexcept;
uint32_t encoding_channels(ImageEncoding e) noexcept;
TensorDtype encoding_dtype(ImageEncoding e) noexcept;
// channels x element size.
uint32_t bytes_per_pixel(ImageEncoding e) noexcept;

// Compact encoding: a u32 variant index (a stored code above 10 is written as
// rgb8).
void encode_image_encoding(compact::Writer& w, ImageEncoding e);
ImageEncoding decode_image_encoding(compact::Reader& r);

}  // namespace tavik
