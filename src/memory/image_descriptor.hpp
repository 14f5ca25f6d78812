// ImageDescriptor: the 224-byte record an image topic carries. It wraps the
// Tensor of the pixel data (shape [height, width] for one-channel encodings,
// [height, width, channels] otherwise) with the camera frame's metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/compact.hpp"
#include "memory/frame_id.hpp"
#include "memory/image_encoding.hpp"
#include "memory/tensor.hpp"

namespace tavik {

struct ImageDescriptor {
    Tensor inner;
    uint64_t timestamp_ns = 0;
    uint32_t step = 0;  // bytes from one row's start to the next
    uint8_t encoding = 0;  // ImageEncoding code
    uint8_t padding[3] = {};
    uint8_t frame_id_bytes[kFrameIdBytes] = {};
    uint64_t capture_ns = 0;

    uint32_t height() const noexcept { return inner.ndim >= 1 ? static_cast<uint32_t>(inner.shape[0]) : 0; }
    uint32_t width() const noexcept { return inner.ndim >= 2 ? static_cast<uint32_t>(inner.shape[1]) : 0; }
    ImageEncoding image_encoding() const noexcept { return encoding_from_code(encoding); }
    uint32_t pixel_bytes() const noexcept { return bytes_per_pixel(image_encoding()); }
    // Whether the image the descriptor claims lies inside its tensor's bytes:
    // every dimension of the tensor (Tensor::within_size: a tensor view
    // carries them all), its rows, columns (and channels, with a third
    // dimension) as the tensor's shape and strides lay them out
    // (Tensor::reads_within), and as the pixel operations address them,
    // `height` rows `step` bytes apart of `width` pixels of pixel_bytes()
    // each.
    bool within_size() const noexcept;
    std::string frame_id() const { return read_frame_id(frame_id_bytes); }
    void set_frame_id(std::string_view text) { write_frame_id(frame_id_bytes, text); }

    friend bool operator==(const ImageDescriptor&, const ImageDescriptor&) = default;
};

static_assert(std::is_trivially_copyable_v<ImageDescriptor> && std::is_standard_layout_v<ImageDescriptor>);
static_assert(sizeof(ImageDescriptor) == 224 && alignof(ImageDescriptor) == 8);
static_assert(offsetof(ImageDescriptor, timestamp_ns) == 168 && offsetof(ImageDescriptor, step) == 176);
static_assert(offsetof(ImageDescriptor, encoding) == 180 && offsetof(ImageDescriptor, frame_id_bytes) == 184);
static_assert(offsetof(ImageDescriptor, capture_ns) == 216);

void encode_image_descriptor(compact::Writer& w, const ImageDescriptor& d);
ImageDescriptor decode_image_descriptor(compact::Reader& r);

}  // namespace tavik
