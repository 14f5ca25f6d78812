// Geometric perception results: the description of one point-cloud field
// (PointField), one fitted plane (PlaneDetection) and the planes of a frame
// (PlaneArray). Their memory images do not follow their field order: members
// are declared in memory order, fields() lists the encoding order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory/tensor_dtype.hpp"
#include "messages/geometry.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

// One field of a point-cloud point. The element type is one byte here but a
// u32 variant index in the encoding, which refuses an index above 12; a
// stored code above 12 (the byte can come from another process) is read as
// float32 wherever the element type is consulted, so it still encodes.
struct PointField {
    static constexpr size_t kEncodedBytes = 28;

    uint8_t name[16]{};  // text field
    uint32_t offset{};   // byte offset of the field within one point
    uint32_t count{};    // elements of that type in the field
    uint8_t datatype{};  // TensorDtype code
    uint8_t pad0_[3]{};

    static constexpr MessageId kId = MessageId::PointField;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;

    // The element type; codes above 12 read as float32.
    TensorDtype dtype() const noexcept { return dtype_from_code(datatype); }

    // name by the lossy reading.
    std::string name_str() const;

    // Fields in order: name, offset, element type (u32 variant index), count.
    void encode(compact::Writer& w) const;
    static PointField decode(compact::Reader& r);

    // "PointField('x', float32)".
    std::string log_summary() const;

    bool operator==(const PointField&) const = default;
};

// The plane a·x + b·y + c·z + d = 0 and the patch that supports it.
struct PlaneDetection {
    double coefficients[4]{};  // a, b, c, d; (a, b, c) need not be of unit length
    double size[2]{};          // m, extent in two in-plane directions
    uint8_t plane_type[16]{};  // text field
    Vector3 center{};          // m
    Vector3 normal{};
    uint64_t timestamp_ns{};
    uint32_t inlier_count{};
    float confidence{};

    // Copies of the three, no extent, no inliers, confidence 0.5, stamped now.
    static PlaneDetection create(const double (&coefficients)[4], const Vector3& center, const Vector3& normal);

    // Whether `point` lies within `tolerance` of the plane. A degenerate
    // normal (length below 1e-12) holds only for an infinite tolerance; a NaN
    // anywhere gives false.
    bool contains_point(const Vector3& point, double tolerance) const noexcept;

    // plane_type by the lossy reading.
    std::string plane_type_str() const;

    // "Plane('floor', 1200 inliers, conf=0.95)".
    std::string log_summary() const;

    TAVIK_RECORD(PlaneDetection)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(coefficients), TAVIK_FIELD(center),     TAVIK_FIELD(normal),
                          TAVIK_FIELD(size),         TAVIK_FIELD(inlier_count), TAVIK_FIELD(confidence),
                          TAVIK_FIELD(plane_type),   TAVIK_FIELD(timestamp_ns)};
    }
};

// Up to 16 planes; only the first `count` are meaningful (not checked).
struct PlaneArray {
    static constexpr size_t kMaxPlanes = 16;

    PlaneDetection planes[kMaxPlanes]{};
    uint8_t frame_id[32]{};   // text field
    uint8_t algorithm[32]{};  // text field
    uint64_t timestamp_ns{};
    uint8_t count{};
    uint8_t pad0_[7]{};

    // "PlaneArray(3 planes)".
    std::string log_summary() const;

    TAVIK_RECORD(PlaneArray)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(planes),    TAVIK_FIELD(count),        TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(algorithm), TAVIK_FIELD(timestamp_ns), TAVIK_PAD(pad0_)};
    }
};

static_assert(offsetof(PointField, offset) == 16 && offsetof(PointField, count) == 20 &&
              offsetof(PointField, datatype) == 24);
static_assert(sizeof(PointField) == 28 && alignof(PointField) == 4);
static_assert(offsetof(PlaneDetection, size) == 32 && offsetof(PlaneDetection, plane_type) == 48 &&
              offsetof(PlaneDetection, center) == 64 && offsetof(PlaneDetection, normal) == 88 &&
              offsetof(PlaneDetection, timestamp_ns) == 112 && offsetof(PlaneDetection, inlier_count) == 120 &&
              offsetof(PlaneDetection, confidence) == 124);
static_assert(offsetof(PlaneArray, frame_id) == 2048 && offsetof(PlaneArray, algorithm) == 2080 &&
              offsetof(PlaneArray, timestamp_ns) == 2112 && offsetof(PlaneArray, count) == 2120);

}  // namespace tavik::msg
