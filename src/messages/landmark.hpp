// Keypoints: 2D (Landmark) and 3D (Landmark3D) points of a set such as a body
// pose, a hand or a face, and the header of one set (LandmarkArray).
//
// Landmark3D is packed (alignment 1): it may lie at any address, so its
// members are never read through a reference or pointer; its encoding and
// equality work on values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/record.hpp"

namespace tavik::msg {

struct Landmark {
    float x{}, y{};        // image position
    float visibility{};    // 0 to 1
    uint32_t index{};      // keypoint number within its set

    // "Landmark(idx=3, 1.0,2.0 vis=0.90)".
    std::string log_summary() const;

    TAVIK_RECORD(Landmark)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(visibility), TAVIK_FIELD(index)};
    }
};

struct __attribute__((packed)) Landmark3D {
    float x{}, y{}, z{};  // m
    float visibility{};   // 0 to 1
    uint32_t index{};     // keypoint number within its set

    using Self = Landmark3D;
    static constexpr MessageId kId = MessageId::Landmark3D;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;

    void encode(compact::Writer& w) const;
    static Landmark3D decode(compact::Reader& r);

    // "Landmark3D(idx=3, 1.0,2.0,3.0 vis=0.90)".
    std::string log_summary() const;

    bool operator==(const Landmark3D& o) const noexcept;

    // Layout only: the encoding is written by hand.
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(z), TAVIK_FIELD(visibility),
                          TAVIK_FIELD(index)};
    }
};

// Header of one set of keypoints; the keypoints travel separately.
struct LandmarkArray {
    uint32_t num_landmarks{};
    uint32_t dimension{};  // 2: Landmark, 3: Landmark3D
    uint32_t instance_id{};
    float confidence{};
    uint64_t timestamp_ns{};
    float bbox_x{}, bbox_y{}, bbox_width{}, bbox_height{};  // pixels

    // "LandmarkArray(n=17, 2D, conf=0.80)".
    std::string log_summary() const;

    TAVIK_RECORD(LandmarkArray)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(num_landmarks), TAVIK_FIELD(dimension),    TAVIK_FIELD(instance_id),
                          TAVIK_FIELD(confidence),    TAVIK_FIELD(timestamp_ns), TAVIK_FIELD(bbox_x),
                          TAVIK_FIELD(bbox_y),        TAVIK_FIELD(bbox_width),   TAVIK_FIELD(bbox_height)};
    }
};

static_assert(offsetof(Landmark, index) == 12);
static_assert(offsetof(Landmark3D, visibility) == 12 && offsetof(Landmark3D, index) == 16);
static_assert(sizeof(Landmark3D) == 20 && alignof(Landmark3D) == 1);
static_assert(offsetof(LandmarkArray, timestamp_ns) == 16 && offsetof(LandmarkArray, bbox_x) == 24 &&
              offsetof(LandmarkArray, bbox_height) == 36);

}  // namespace tavik::msg
