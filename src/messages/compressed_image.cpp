/*
 * Writes a compressed image in the compact encoding and reads it back, with format, data, width,
 * height, frame_id and timestamp in the same order both ways.
 */
#include "messages/compressed_image.hpp"

#include <fmt/format.h>

#include "messages/text_field.hpp"

namespace tavik::msg {

std::string CompressedImage::format_str() const { return read_text_lossy(format); }

void CompressedImage::encode(compact::Writer& w) const {
    w.bytes_raw(format, sizeof format);
    w.byte_string(data);
    w.u32(width);
    w.u32(height);
    w.bytes_raw(frame_id, sizeof frame_id);
    w.u64(timestamp_ns);
}

CompressedImage CompressedImage::decode(compact::Reader& r) {
    CompressedImage m{};
    r.bytes_raw(m.format, sizeof m.format);
    const uint64_t n = r.count(1);  // checked against the input before anything is allocated
    if (r.ok()) r.bytes_into(m.data, n);
    m.width = r.u32();
    m.height = r.u32();
    r.bytes_raw(m.frame_id, sizeof m.frame_id);
    m.timestamp_ns = r.u64();
    // Any failure in the sequence yields a default image, not a partly filled one; the reads after
    // a failure are still made and their values discarded.
    if (!r.ok()) return {};
    return m;
}

std::string CompressedImage::log_summary() const {
    return fmt::format("CompressedImage({}, {}x{}, {} bytes)", format_str(), width, height, data.size());
}

}  // namespace tavik::msg
