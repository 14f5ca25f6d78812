/*
 * Gives SegmentationMask its generated record operations and two readable views of its fields: the
 * frame name by strict UTF-8 reading, and a one-line log summary that names the mask type.
 */
#include "messages/segmentation.hpp"

#include <fmt/format.h>

#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(SegmentationMask)

std::string_view SegmentationMask::frame_id_str() const noexcept {
    // A frame_id that is not valid UTF-8 reads as empty, the same as a field that was never set.
    return read_text_strict(frame_id).value_or("");
}

std::string_view SegmentationMask::mask_type_name() const noexcept {
    switch (mask_type) {
        case kSemantic: return "semantic";
        case kInstance: return "instance";
        case kPanoptic: return "panoptic";
        default: return "unknown";
    }
}

std::string SegmentationMask::log_summary() const {
    // The mask type prints as its name; an unknown code shows as "unknown".
    return fmt::format("SegmentationMask {{ {}x{}, {}, {} classes }}", width, height, mask_type_name(), num_classes);
}

}  // namespace tavik::msg
