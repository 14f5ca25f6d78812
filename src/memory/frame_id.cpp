/*
 * Reads and writes the 32-byte, NUL-padded frame name. Writing keeps at most 31 bytes, so a NUL
 * always ends the field, and moves the cut back to a character start.
 */
#include "memory/frame_id.hpp"

#include <cstring>

#include "core/compact.hpp"

namespace tavik {

std::string read_frame_id(const uint8_t (&field)[kFrameIdBytes]) {
    size_t n = 0;
    while (n < kFrameIdBytes && field[n] != 0) ++n;
    std::string_view text(reinterpret_cast<const char*>(field), n);
    if (!compact::check_utf8(text).valid) return {};
    return std::string(text);
}

void write_frame_id(uint8_t (&field)[kFrameIdBytes], std::string_view text) {
    size_t n = text.size() < kFrameIdBytes - 1 ? text.size() : kFrameIdBytes - 1;
    // Do not cut a multi-byte character in half.
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    std::memset(field, 0, kFrameIdBytes);
    std::memcpy(field, text.data(), n);
}

}  // namespace tavik
