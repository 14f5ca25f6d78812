// Tracker output: a per-frame header (TrackingHeader) followed by one
// TrackedObject per track. Neither record has padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/detection.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

struct TrackingHeader {
    uint32_t num_tracks{};  // TrackedObject records that follow for this frame
    uint32_t frame_id{};    // frame counter, not a text field
    uint64_t timestamp_ns{};
    uint64_t total_tracks{};  // tracks created since the tracker started
    uint32_t active_tracks{};
    uint32_t _pad{};  // reserved

    // "TrackingHdr(tracks=4, active=3, frame=17)".
    std::string log_summary() const;

    TAVIK_RECORD(TrackingHeader)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(num_tracks),   TAVIK_FIELD(frame_id),      TAVIK_FIELD(timestamp_ns),
                          TAVIK_FIELD(total_tracks), TAVIK_FIELD(active_tracks), TAVIK_FIELD(_pad)};
    }
};

struct TrackedObject {
    static constexpr uint32_t kTentative = 0;
    static constexpr uint32_t kConfirmed = 1;
    static constexpr uint32_t kDeleted = 2;

    BoundingBox2D bbox{};
    BoundingBox2D predicted_bbox{};
    uint64_t track_id{};
    float confidence{};
    uint32_t class_id{};
    float velocity_x{}, velocity_y{};
    float accel_x{}, accel_y{};
    uint32_t age{};                // updates since the track was created
    uint32_t hits{};               // matched updates
    uint32_t time_since_update{};  // updates since the last match
    uint32_t state{};              // 0 tentative, 1 confirmed, 2 deleted
    uint8_t class_name[16]{};      // text field

    // class_name by the strict reading; empty when not valid UTF-8.
    std::string_view class_name_str() const noexcept;

    // "Tracked(id=7, cls=2, conf=0.90, age=12)".
    std::string log_summary() const;

    TAVIK_RECORD(TrackedObject)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(bbox),       TAVIK_FIELD(predicted_bbox),    TAVIK_FIELD(track_id),
                          TAVIK_FIELD(confidence), TAVIK_FIELD(class_id),          TAVIK_FIELD(velocity_x),
                          TAVIK_FIELD(velocity_y), TAVIK_FIELD(accel_x),           TAVIK_FIELD(accel_y),
                          TAVIK_FIELD(age),        TAVIK_FIELD(hits),              TAVIK_FIELD(time_since_update),
                          TAVIK_FIELD(state),      TAVIK_FIELD(class_name)};
    }
};

static_assert(offsetof(TrackingHeader, timestamp_ns) == 8 && offsetof(TrackingHeader, total_tracks) == 16 &&
              offsetof(TrackingHeader, active_tracks) == 24 && offsetof(TrackingHeader, _pad) == 28);
static_assert(offsetof(TrackedObject, predicted_bbox) == 16 && offsetof(TrackedObject, track_id) == 32 &&
              offsetof(TrackedObject, confidence) == 40 && offsetof(TrackedObject, velocity_x) == 48 &&
              offsetof(TrackedObject, accel_x) == 56 && offsetof(TrackedObject, age) == 64 &&
              offsetof(TrackedObject, state) == 76 && offsetof(TrackedObject, class_name) == 80);

}  // namespace tavik::msg
