// The fixed 32-byte, NUL-padded UTF-8 frame name carried by image, point-cloud
// and depth-image descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

inline constexpr size_t kFrameIdBytes = 32;

// The bytes up to the first NUL (all 32 when there is none); an empty text
// when they are not valid UTF-8.
std::string read_frame_id(const uint8_t (&field)[kFrameIdBytes]);
// Stores at most 31 bytes of `text` (cut at a character boundary) and pads
// with NUL bytes.
void write_frame_id(uint8_t (&field)[kFrameIdBytes], std::string_view text);

}  // namespace tavik
