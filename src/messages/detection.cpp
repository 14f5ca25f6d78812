/*
 * Instantiates the record operations of the four detection records and implements their log
 * summaries, the overlap measure of 2D boxes and the class-name readers. Summaries round their
 * floats through fixed_float; class names are read strictly and fall back to empty text.
 */
#include "messages/detection.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(BoundingBox2D)
TAVIK_DEFINE_RECORD_OPS(BoundingBox3D)
TAVIK_DEFINE_RECORD_OPS(Detection)
TAVIK_DEFINE_RECORD_OPS(Detection3D)

std::string BoundingBox2D::log_summary() const {
    return fmt::format("BBox2D({},{} {}x{})", fixed_float(x, 1), fixed_float(y, 1), fixed_float(width, 1),
                       fixed_float(height, 1));
}

// Example: (0,0,2,2) against (1,1,2,2) overlaps in a 1x1 square, so the union is 4 + 4 - 1 = 7 and
// the result is 1/7.
float BoundingBox2D::iou(const BoundingBox2D& b) const noexcept {
    // fmax/fmin return the other operand when one is NaN.
    const float x1 = std::fmax(x, b.x), y1 = std::fmax(y, b.y);
    const float x2 = std::fmin(x + width, b.x + b.width), y2 = std::fmin(y + height, b.y + b.height);
    // Disjoint boxes give a negative side, which is clamped to 0, so their overlap is 0.
    const float intersection = std::fmax(x2 - x1, 0.0f) * std::fmax(y2 - y1, 0.0f);
    const float union_area = (width * height + b.width * b.height) - intersection;
    // Two zero-area boxes give a zero union; returning 0 avoids 0/0.
    return union_area > 0.0f ? intersection / union_area : 0.0f;
}

std::string BoundingBox3D::log_summary() const {
    return fmt::format("BBox3D(c={},{},{} {}x{}x{})", fixed_float(cx, 1), fixed_float(cy, 1), fixed_float(cz, 1),
                       fixed_float(length, 1), fixed_float(width, 1), fixed_float(height, 1));
}

std::string_view Detection::class_name_str() const noexcept { return read_text_strict(class_name).value_or(""); }

std::string Detection::log_summary() const {
    // The box corner prints with no decimals.
    return fmt::format("Det(cls={}, conf={}, bbox={},{})", class_id, fixed_float(confidence, 2),
                       fixed_float(bbox.x, 0), fixed_float(bbox.y, 0));
}

std::string_view Detection3D::class_name_str() const noexcept {
    return read_text_strict(class_name).value_or("");
}

std::string Detection3D::log_summary() const {
    return fmt::format("Det3D(cls={}, conf={})", class_id, fixed_float(confidence, 2));
}

}  // namespace tavik::msg
