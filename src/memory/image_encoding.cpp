/*
 * Describes each image encoding through a table indexed by its code, giving its name, channel
 * count and element type. Every lookup passes through encoding_from_code, so a code of 11 or more
 * reads the rgb8 entry instead of indexing past the table. The compact form writes the encoding as
 * a variant index, and decoding asks the reader for an index below the encoding count.
 */
#include "memory/image_encoding.hpp"

#include <array>

namespace tavik {
namespace {

struct EncodingInfo {
    std::string_view name;
    uint32_t channels;
    TensorDtype dtype;
};

// Entries must stay in the enum's value order, since the code is the index.
constexpr std::array<EncodingInfo, kImageEncodingCount> kEncodings{{
    {"mono8", 1, TensorDtype::UInt8},
    {"mono16", 1, TensorDtype::UInt16},
    {"rgb8", 3, TensorDtype::UInt8},
    {"bgr8", 3, TensorDtype::UInt8},
    {"rgba8", 4, TensorDtype::UInt8},
    {"bgra8", 4, TensorDtype::UInt8},
    {"yuv422", 2, TensorDtype::UInt8},
    {"mono32f", 1, TensorDtype::Float32},
    {"rgb32f", 3, TensorDtype::Float32},
    {"bayer_rggb8", 1, TensorDtype::UInt8},
    {"depth16", 1, TensorDtype::UInt16},
}};

const EncodingInfo& info(ImageEncoding e) noexcept {
    return kEncodings[static_cast<uint8_t>(encoding_from_code(static_cast<uint8_t>(e)))];
}

}  // namespace

std::string_view encoding_name(ImageEncoding e) noexcept { return info(e).name; }
uint32_t encoding_channels(ImageEncoding e) noexcept { return info(e).channels; }
TensorDtype encoding_dtype(ImageEncoding e) noexcept { return info(e).dtype; }
uint32_t bytes_per_pixel(ImageEncoding e) noexcept {
    // For example, rgb8 gives 3 channels * 1 byte = 3 and mono16 gives 1 * 2 = 2.
    return info(e).channels * static_cast<uint32_t>(element_size(info(e).dtype));
}

void encode_image_encoding(compact::Writer& w, ImageEncoding e) {
    w.variant(static_cast<uint32_t>(encoding_from_code(static_cast<uint8_t>(e))));
}

ImageEncoding decode_image_encoding(compact::Reader& r) {
    return static_cast<ImageEncoding>(r.variant(kImageEncodingCount));
}

}  // namespace tavik
