// What a detector recognises: image boxes, oriented 3D boxes and the 2D and 3D
// detections built on them. No record here has padding; the reserved `_pad`
// fields are part of both the memory image and the encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/record.hpp"

namespace tavik::msg {

struct BoundingBox2D {
    float x{};  // left edge, pixels
    float y{};  // top edge, pixels
    float width{};
    float height{};

    // "BBox2D(1.0,2.0 3.0x4.0)".
    std::string log_summary() const;

    // Intersection over union in single precision, one rounding per
    // operation; a NaN overlap counts as none and an empty union gives 0.
    float iou(const BoundingBox2D& other) const noexcept;

    TAVIK_RECORD(BoundingBox2D)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(width), TAVIK_FIELD(height)};
    }
};

struct BoundingBox3D {
    float cx{}, cy{}, cz{};                // centre, m
    float length{}, width{}, height{};     // extents, m
    float roll{}, pitch{}, yaw{};          // orientation, rad
    float _pad[3]{};                       // reserved

    // "BBox3D(c=1.0,2.0,3.0 4.0x5.0x6.0)".
    std::string log_summary() const;

    TAVIK_RECORD(BoundingBox3D)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(cx),   TAVIK_FIELD(cy),    TAVIK_FIELD(cz),     TAVIK_FIELD(length),
                          TAVIK_FIELD(width), TAVIK_FIELD(height), TAVIK_FIELD(roll),  TAVIK_FIELD(pitch),
                          TAVIK_FIELD(yaw),  TAVIK_FIELD(_pad)};
    }
};

struct Detection {
    BoundingBox2D bbox{};
    float confidence{};
    uint32_t class_id{};
    uint8_t class_name[32]{};  // text field
    uint32_t instance_id{};
    uint8_t _pad[12]{};  // reserved

    // class_name by the strict reading; empty when not valid UTF-8.
    std::string_view class_name_str() const noexcept;

    // "Det(cls=3, conf=0.88, bbox=12,8)".
    std::string log_summary() const;

    TAVIK_RECORD(Detection)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(bbox),       TAVIK_FIELD(confidence),  TAVIK_FIELD(class_id),
                          TAVIK_FIELD(class_name), TAVIK_FIELD(instance_id), TAVIK_FIELD(_pad)};
    }
};

struct Detection3D {
    BoundingBox3D bbox{};
    float confidence{};
    uint32_t class_id{};
    uint8_t class_name[32]{};  // text field
    float velocity_x{}, velocity_y{}, velocity_z{};  // m/s
    uint32_t instance_id{};

    // class_name by the strict reading; empty when not valid UTF-8.
    std::string_view class_name_str() const noexcept;

    // "Det3D(cls=3, conf=0.88)".
    std::string log_summary() const;

    TAVIK_RECORD(Detection3D)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(bbox),       TAVIK_FIELD(confidence), TAVIK_FIELD(class_id),
                          TAVIK_FIELD(class_name), TAVIK_FIELD(velocity_x), TAVIK_FIELD(velocity_y),
                          TAVIK_FIELD(velocity_z), TAVIK_FIELD(instance_id)};
    }
};

static_assert(offsetof(BoundingBox3D, length) == 12 && offsetof(BoundingBox3D, roll) == 24 &&
              offsetof(BoundingBox3D, _pad) == 36);
static_assert(offsetof(Detection, confidence) == 16 && offsetof(Detection, class_name) == 24 &&
              offsetof(Detection, instance_id) == 56 && offsetof(Detection, _pad) == 60);
static_assert(offsetof(Detection3D, confidence) == 48 && offsetof(Detection3D, class_name) == 56 &&
              offsetof(Detection3D, velocity_x) == 88 && offsetof(Detection3D, instance_id) == 100);

}  // namespace tavik::msg
