/*
 * Implements PointField's hand-written encoding and the helpers of PlaneDetection and PlaneArray,
 * whose record operations come from the shared macro. PointField sends its one-byte element type
 * as a u32 variant index, and decoding narrows that index back into the byte.
 */
#include "messages/perception.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

static_assert(std::is_trivially_copyable_v<PointField> && std::is_standard_layout_v<PointField>);

TAVIK_DEFINE_RECORD_OPS(PlaneDetection)
TAVIK_DEFINE_RECORD_OPS(PlaneArray)

std::string PointField::name_str() const { return read_text_lossy(name); }

void PointField::encode(compact::Writer& w) const {
    w.bytes_raw(name, sizeof name);
    w.u32(offset);
    // dtype() rather than the raw byte, so a stored code above 12 goes out as float32's index, one
    // that decode accepts.
    w.variant(static_cast<uint32_t>(dtype()));
    w.u32(count);
}

PointField PointField::decode(compact::Reader& r) {
    PointField f{};
    r.bytes_raw(f.name, sizeof f.name);
    f.offset = r.u32();
    f.datatype = static_cast<uint8_t>(r.variant(kTensorDtypeCount));
    f.count = r.u32();
    // If the reader has failed, including on a refused variant index, a zero field is returned
    // rather than a partly filled one.
    if (!r.ok()) return {};
    return f;
}

std::string PointField::log_summary() const {
    return fmt::format("PointField('{}', {})", name_str(), dtype_name(dtype()));
}

PlaneDetection PlaneDetection::create(const double (&coefficients)[4], const Vector3& center, const Vector3& normal) {
    PlaneDetection p{};
    std::copy(std::begin(coefficients), std::end(coefficients), p.coefficients);
    p.center = center;
    p.normal = normal;
    p.confidence = 0.5f;
    p.timestamp_ns = stamp_now();
    return p;
}

bool PlaneDetection::contains_point(const Vector3& point, double tolerance) const noexcept {
    const double a = coefficients[0], b = coefficients[1], c = coefficients[2], d = coefficients[3];
    const double n = std::sqrt((a * a + b * b) + c * c);
    if (n < 1e-12) return tolerance >= std::numeric_limits<double>::infinity();
    // With coefficients (0, 0, 2, -2), n = 2 and the point (0, 0, 1.5) lies |2 · 1.5 - 2| / 2 =
    // 0.5 from the plane z = 1.
    const double distance = std::fabs(d + ((a * point.x + b * point.y) + c * point.z)) / n;
    return distance <= tolerance;
}

std::string PlaneDetection::plane_type_str() const { return read_text_lossy(plane_type); }

std::string PlaneDetection::log_summary() const {
    return fmt::format("Plane('{}', {} inliers, conf={})", plane_type_str(), inlier_count,
                       fixed_float(confidence, 2));
}

std::string PlaneArray::log_summary() const { return fmt::format("PlaneArray({} planes)", count); }

}  // namespace tavik::msg
