/*
 * Formats one-line log summaries of tracker records and reads a track's class name by the strict
 * UTF-8 rule.
 */
#include "messages/tracking.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(TrackingHeader)
TAVIK_DEFINE_RECORD_OPS(TrackedObject)

std::string TrackingHeader::log_summary() const {
    return fmt::format("TrackingHdr(tracks={}, active={}, frame={})", num_tracks, active_tracks, frame_id);
}

std::string_view TrackedObject::class_name_str() const noexcept {
    // A valid name is a view into class_name, so it must not outlive this record.
    return read_text_strict(class_name).value_or("");
}

std::string TrackedObject::log_summary() const {
    return fmt::format("Tracked(id={}, cls={}, conf={}, age={})", track_id, class_id, fixed_float(confidence, 2), age);
}

}  // namespace tavik::msg
