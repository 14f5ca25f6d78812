// Perception records: the point-on-plane test, the plane constructor, the
// point field's element type (one byte stored, a variant index encoded) and
// the reordered layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

// Double-precision infinities and NaN for the plane cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PlaneCase {
    double coefficients[4];
    Vector3 point;
    double tolerance;
    bool contains;
};

TEST(PlaneContainsPoint, Cases) {
    // A point counts when |a x + b y + c z + d| / |(a, b, c)| is within the tolerance: for
    // (0,0,2,-2) and z = 2 that is |4 - 2| / 2 = 1. A zero normal passes only an infinite
    // tolerance, and a normal of length 1e-13 fails a tolerance of 1 even at distance 0. NaN in
    // the point, the coefficients or the tolerance always fails.
    const PlaneCase cases[] = {
        {{0, 0, 1, -1}, {5, 5, 1.05}, 0.1, true},
        {{0, 0, 1, -1}, {5, 5, 1.05}, 0.01, false},
        {{0, 0, 1, -1}, {5, 5, 0.95}, 0.1, true},  // below the plane counts the same
        {{0, 0, 0, 0}, {0, 0, 0}, 1e300, false},    // degenerate normal
        {{0, 0, 0, 0}, {0, 0, 0}, kInf, true},
        {{0, 0, 1e-13, 0}, {0, 0, 0}, 1.0, false},
        {{0, 0, 2, -2}, {0, 0, 2}, 1.0, true},  // non-unit normal: true distance 1
        {{0, 0, 2, -2}, {0, 0, 2}, 0.999, false},
        {{1, 0, 0, 0}, {kNaN, 0, 0}, kInf, false},
        {{kNaN, 0, 1, 0}, {0, 0, 0}, kInf, false},
        {{0, 0, 1, 0}, {0, 0, 0}, kNaN, false},
    };
    for (const auto& c : cases) {
        PlaneDetection p{};
        // Copies all four coefficients. The plane's other fields stay zero.
        std::memcpy(p.coefficients, c.coefficients, sizeof p.coefficients);
        EXPECT_EQ(p.contains_point(c.point, c.tolerance), c.contains)
            << c.coefficients[2] << " " << c.point.z << " " << c.tolerance;
    }
}

TEST(PlaneDetectionCreate, Defaults) {
    const PlaneDetection p = PlaneDetection::create({0, 0, 1, -1}, Vector3{1, 2, 3}, Vector3{0, 0, 1});
    EXPECT_EQ(p.coefficients[3], -1.0);
    EXPECT_EQ(p.center, (Vector3{1, 2, 3}));
    EXPECT_EQ(p.normal.z, 1.0);
    EXPECT_EQ(p.size[0], 0.0);
    EXPECT_EQ(p.inlier_count, 0u);
    EXPECT_EQ(p.confidence, 0.5f);
    EXPECT_EQ(p.plane_type_str(), "");
    EXPECT_NE(p.timestamp_ns, 0u);
    // The summary shows the type in quotes, the inlier count and the confidence with two decimals.
    EXPECT_EQ(log_summary(p), "Plane('', 0 inliers, conf=0.50)");

    PlaneDetection q = p;
    write_text(q.plane_type, "floor");
    q.inlier_count = 1200;
    q.confidence = 0.955f;  // just below 0.955 as f32
    EXPECT_EQ(log_summary(q), "Plane('floor', 1200 inliers, conf=0.95)");
    q.confidence = 0.875f;  // exactly halfway: to even
    EXPECT_EQ(log_summary(q), "Plane('floor', 1200 inliers, conf=0.88)");
}

TEST(PlaneDetectionEncoding, DeclarationOrder) {
    PlaneDetection p = PlaneDetection::create({1, 2, 3, 4}, Vector3{5, 6, 7}, Vector3{8, 9, 10});
    p.size[0] = 11;
    p.size[1] = 12;
    p.inlier_count = 13;
    p.confidence = 0.25f;
    write_text(p.plane_type, "wall");
    const auto bytes = encode_to_bytes(p);
    // 128 bytes: four coefficients (32), center and normal (24 each), two sizes (16), inliers at
    // 96, then plane_type at 104.
    ASSERT_EQ(bytes.size(), 128u);
    auto f64_at = [&](size_t off) {
        double v = 0;
        std::memcpy(&v, bytes.data() + off, 8);
        return v;
    };
    EXPECT_EQ(f64_at(32), 5.0);   // center after the coefficients
    EXPECT_EQ(f64_at(56), 8.0);   // normal
    EXPECT_EQ(f64_at(80), 11.0);  // size
    uint32_t inliers = 0;
    std::memcpy(&inliers, bytes.data() + 96, 4);
    EXPECT_EQ(inliers, 13u);
    // Comparing five bytes also checks the terminator.
    EXPECT_EQ(std::memcmp(bytes.data() + 104, "wall", 5), 0);
    auto back = decode_from_bytes<PlaneDetection>(bytes);
    ASSERT_TRUE(back.ok());
    // Comparing raw memory checks padding as well as fields.
    EXPECT_EQ(std::memcmp(&*back, &p, sizeof p), 0);
}

TEST(PlaneArrayEncoding, WholeArrayWhateverTheCount) {
    PlaneArray a{};
    // Sixteen planes of 128 bytes take 2048.
    EXPECT_EQ(encode_to_bytes(a).size(), 2121u);
    EXPECT_EQ(log_summary(a), "PlaneArray(0 planes)");
    a.count = 40;  // not checked
    a.planes[15].inlier_count = 9;
    write_text(a.algorithm, "ransac");
    const auto bytes = encode_to_bytes(a);
    ASSERT_EQ(bytes.size(), 2121u);
    EXPECT_EQ(bytes[2048], 40);  // count right after the 16 planes
    auto back = decode_from_bytes<PlaneArray>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
    // The summary prints the stored count even when it exceeds 16.
    EXPECT_EQ(log_summary(*back), "PlaneArray(40 planes)");
}

TEST(PointFieldText, NameAndSummary) {
    PointField f{};
    write_text(f.name, "x");
    // datatype stores the enum's value as one byte.
    f.datatype = static_cast<uint8_t>(TensorDtype::Float32);
    EXPECT_EQ(log_summary(f), "PointField('x', float32)");
    f.datatype = static_cast<uint8_t>(TensorDtype::UInt16);
    EXPECT_EQ(log_summary(f), "PointField('x', uint16)");
    // Sixteen bytes fill the name with no terminator, and name_str stops at the end of the field.
    std::memcpy(f.name, "intensity_channel", 16);  // 16 bytes, no terminator
    EXPECT_EQ(f.name_str(), "intensity_channe");
    f.name[0] = 0xFF;
    // The invalid byte 0xFF becomes the replacement character EF BF BD, followed by the remaining
    // 'n'.
    EXPECT_EQ(f.name_str().substr(0, 4), "\xEF\xBF\xBDn");
}

TEST(PointFieldEncoding, ElementTypeAsVariantIndex) {
    PointField f{};
    write_text(f.name, "rgb");
    f.offset = 12;
    f.count = 3;
    f.datatype = static_cast<uint8_t>(TensorDtype::UInt8);
    const auto bytes = encode_to_bytes(f);
    // The 16-byte name comes first, then offset, datatype index and count as three 4-byte words at
    // 16, 20 and 24.
    ASSERT_EQ(bytes.size(), PointField::kEncodedBytes);
    uint32_t words[3];
    std::memcpy(words, bytes.data() + 16, 12);
    EXPECT_EQ(words[0], 12u);
    EXPECT_EQ(words[1], 8u);  // uint8's index
    EXPECT_EQ(words[2], 3u);
    auto back = decode_from_bytes<PointField>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, f);
    EXPECT_EQ(back->datatype, 8);
    EXPECT_EQ(std::memcmp(&*back, &f, sizeof f), 0);  // padding stays zero

    // Every index up to 12 decodes; 13 and above name no element type.
    std::vector<uint8_t> edited = bytes;
    // Patches the index word at 20. 0 and 12 decode to that byte, and the rest fail with
    // bad_variant_text for 13 variants.
    for (uint32_t index : {0u, 12u, 13u, 255u, 0xFFFFFFFFu}) {
        std::memcpy(edited.data() + 20, &index, 4);
        auto r = decode_from_bytes<PointField>(edited);
        EXPECT_EQ(r.ok(), index <= 12) << index;
        if (r.ok()) {
            EXPECT_EQ(r->datatype, index);
        } else {
            EXPECT_EQ(r.error().text, compact::bad_variant_text(index, 13));
        }
    }
    // A 27-byte prefix ends inside the count word at 24, so decoding fails.
    EXPECT_FALSE(decode_from_bytes<PointField>(std::span(bytes).first(27)).ok());
}

// A stored code above 12 (written by another process) reads as float32 in
// the summary and the encoding, so the encoding always decodes again.
TEST(PointFieldEncoding, UnknownStoredCodeReadsAsFloat32) {
    // Codes 13, 200 and 255 lie beyond the known indices 0 to 12.
    for (uint8_t code : {uint8_t{13}, uint8_t{200}, uint8_t{255}}) {
        PointField f{};
        write_text(f.name, "z");
        f.datatype = code;
        // dtype() maps them to Float32, whose encoded index is 0.
        EXPECT_EQ(f.dtype(), TensorDtype::Float32);
        EXPECT_EQ(log_summary(f), "PointField('z', float32)");
        const auto bytes = encode_to_bytes(f);
        uint32_t index = 99;
        std::memcpy(&index, bytes.data() + 20, 4);
        EXPECT_EQ(index, 0u);
        auto back = decode_from_bytes<PointField>(bytes);
        ASSERT_TRUE(back.ok());
        // The round trip therefore stores 0, not the original code.
        EXPECT_EQ(back->datatype, 0);
    }
}

}  // namespace
}  // namespace tavik::msg
