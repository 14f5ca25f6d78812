// CompressedImage: an encoded image (JPEG, PNG, ...) carried inline. It owns
// its byte buffer, so its topics carry its compact encoding, never its memory
// image: format (8 bytes), data (u64 count and bytes), width, height,
// frame_id (32 bytes), timestamp_ns; 64 bytes plus the image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/compact.hpp"
#include "core/payload_bytes.hpp"
#include "messages/catalogue.hpp"

namespace tavik::msg {

struct CompressedImage {
    uint8_t format[8]{};  // text field: "jpeg", "png", ...
    PayloadBytes data;
    uint32_t width{};   // pixels
    uint32_t height{};  // pixels
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    static constexpr MessageId kId = MessageId::CompressedImage;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = catalogue_entry(kId).size;
    static constexpr uint32_t kRecordAlign = catalogue_entry(kId).align;

    // format by the lossy reading.
    std::string format_str() const;

    void encode(compact::Writer& w) const;
    // On failure the reader holds the error (early end, or an image count
    // larger than the input left).
    static CompressedImage decode(compact::Reader& r);

    // "CompressedImage(jpeg, 640x480, 12345 bytes)".
    std::string log_summary() const;

    bool operator==(const CompressedImage&) const = default;
};

}  // namespace tavik::msg
