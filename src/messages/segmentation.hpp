// SegmentationMask: the header of one segmentation mask; the mask pixels
// travel separately. No padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/record.hpp"

namespace tavik::msg {

struct SegmentationMask {
    static constexpr uint32_t kSemantic = 0;
    static constexpr uint32_t kInstance = 1;
    static constexpr uint32_t kPanoptic = 2;

    uint32_t width{};  // pixels
    uint32_t height{};
    uint32_t num_classes{};
    uint32_t mask_type{};  // 0 semantic, 1 instance, 2 panoptic
    uint64_t timestamp_ns{};
    uint64_t seq{};
    uint8_t frame_id[32]{};  // text field

    // frame_id by the strict reading; empty when not valid UTF-8.
    std::string_view frame_id_str() const noexcept;

    // "semantic", "instance", "panoptic", or "unknown" for any other code.
    std::string_view mask_type_name() const noexcept;

    // "SegmentationMask { 640x480, panoptic, 21 classes }".
    std::string log_summary() const;

    TAVIK_RECORD(SegmentationMask)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(width),        TAVIK_FIELD(height), TAVIK_FIELD(num_classes),
                          TAVIK_FIELD(mask_type),    TAVIK_FIELD(timestamp_ns), TAVIK_FIELD(seq),
                          TAVIK_FIELD(frame_id)};
    }
};

static_assert(offsetof(SegmentationMask, mask_type) == 12 && offsetof(SegmentationMask, timestamp_ns) == 16 &&
              offsetof(SegmentationMask, seq) == 24 && offsetof(SegmentationMask, frame_id) == 32);

}  // namespace tavik::msg
