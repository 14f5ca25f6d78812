// Vision records: the pinhole constructor, summaries, CameraInfo's encoded
// order against its memory order, the region's true boolean and the
// compressed image with its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

// create(width, height, fx, fy, cx, cy) fills K row by row with fx and cx in row 0, fy and cy in
// row 1, and 0 0 1 last. P is K with a zero fourth column, and R is the identity. The summary
// prints the focal lengths with one decimal.
TEST(CameraInfoCreate, PinholeModel) {
    const CameraInfo c = CameraInfo::create(640, 480, 525.0, 525.0, 319.5, 239.5);
    const std::vector<double> k(c.camera_matrix, c.camera_matrix + 9);
    const std::vector<double> p(c.projection_matrix, c.projection_matrix + 12);
    const std::vector<double> r(c.rectification_matrix, c.rectification_matrix + 9);
    EXPECT_EQ(k, (std::vector<double>{525, 0, 319.5, 0, 525, 239.5, 0, 0, 1}));
    EXPECT_EQ(p, (std::vector<double>{525, 0, 319.5, 0, 0, 525, 239.5, 0, 0, 0, 1, 0}));
    EXPECT_EQ(r, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    for (double d : c.distortion_coefficients) EXPECT_EQ(d, 0.0);
    EXPECT_EQ(text_bytes(c.distortion_model), "");
    EXPECT_EQ(text_bytes(c.frame_id), "");
    EXPECT_NE(c.timestamp_ns, 0u);
    EXPECT_EQ(log_summary(c), "CameraInfo(640x480, f=525.0/525.0)");
}

// The encoding follows the declared field order, not memory order. width is at 0 and height at 4,
// then 16 bytes of distortion_model from 8. Eight coefficients fill 24 to 87, then K, R and P,
// frame_id at 328, and the stamp at 360, ending at 368.
TEST(CameraInfoEncoding, DeclarationOrderNotMemoryOrder) {
    CameraInfo c = CameraInfo::create(0x11223344, 0x55667788, 1, 2, 3, 4);
    write_text(c.distortion_model, "plumb_bob");
    c.distortion_coefficients[0] = -0.25;
    write_text(c.frame_id, "cam");
    c.timestamp_ns = 77;
    const auto bytes = encode_to_bytes(c);
    ASSERT_EQ(bytes.size(), 368u);
    uint32_t width = 0, height = 0;
    std::memcpy(&width, bytes.data(), 4);
    std::memcpy(&height, bytes.data() + 4, 4);
    EXPECT_EQ(width, 0x11223344u);
    EXPECT_EQ(height, 0x55667788u);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "plumb_bob", 9), 0);
    double first = 0;
    std::memcpy(&first, bytes.data() + 24, 8);
    EXPECT_EQ(first, -0.25);
    double fx = 0;
    std::memcpy(&fx, bytes.data() + 24 + 64, 8);  // camera_matrix after the 8 coefficients
    EXPECT_EQ(fx, 1.0);
    double p0 = 0;
    std::memcpy(&p0, bytes.data() + 24 + 64 + 72 + 72, 8);  // projection after K and R
    EXPECT_EQ(p0, 1.0);
    EXPECT_EQ(std::memcmp(bytes.data() + 328, "cam", 4), 0);
    uint64_t stamp = 0;
    std::memcpy(&stamp, bytes.data() + 360, 8);
    EXPECT_EQ(stamp, 77u);

    auto back = decode_from_bytes<CameraInfo>(bytes);
    ASSERT_TRUE(back.ok());
    // The whole record, padding included, is compared byte for byte, so the decoded record must
    // match c in every byte.
    EXPECT_EQ(std::memcmp(&*back, &c, sizeof c), 0);
}

// The summary shows the left camera's size and the baseline with three decimals. The right camera
// does not appear.
TEST(StereoAndRegion, Summaries) {
    StereoInfo s{};
    s.left_camera = CameraInfo::create(1280, 720, 700, 700, 640, 360);
    s.right_camera = CameraInfo::create(1, 1, 1, 1, 1, 1);
    s.baseline = 0.12;
    EXPECT_EQ(log_summary(s), "StereoInfo(1280x720, baseline=0.120m)");
    auto back = decode_from_bytes<StereoInfo>(encode_to_bytes(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);

    // The ROI summary leaves out do_rectify.
    RegionOfInterest r{10, 20, 30, 40, true};
    EXPECT_EQ(log_summary(r), "ROI(x=10, y=20, 30x40)");
}

struct RectifyCase {
    uint8_t byte;
    bool ok;
    bool value;
};

// A ROI encodes four 4-byte fields and then do_rectify as one byte at 16, 17 bytes in all. Only 0
// and 1 decode; 2 and 0xFF fail with bad_bool_text of that byte. Cutting the last byte also fails.
TEST(RegionOfInterestEncoding, TrueBoolean) {
    RegionOfInterest r{1, 2, 3, 4, false};
    std::vector<uint8_t> bytes = encode_to_bytes(r);
    ASSERT_EQ(bytes.size(), 17u);
    for (const auto& c : {RectifyCase{0, true, false}, RectifyCase{1, true, true}, RectifyCase{2, false, false},
                          RectifyCase{0xFF, false, false}}) {
        bytes[16] = c.byte;
        auto back = decode_from_bytes<RegionOfInterest>(bytes);
        ASSERT_EQ(back.ok(), c.ok) << int(c.byte);
        if (c.ok) {
            EXPECT_EQ(back->do_rectify, c.value);
            EXPECT_EQ(back->height, 4u);
        } else {
            EXPECT_EQ(back.error().text, compact::bad_bool_text(c.byte));
        }
    }
    EXPECT_FALSE(decode_from_bytes<RegionOfInterest>(std::span(bytes).first(16)).ok());
}

// An empty format shows as nothing before the first comma. A format with no zero byte is read
// whole (8 bytes here), and a bad byte is swapped as in the other text readers.
TEST(CompressedImageText, FormatReading) {
    CompressedImage m{};
    EXPECT_EQ(m.format_str(), "");
    EXPECT_EQ(log_summary(m), "CompressedImage(, 0x0, 0 bytes)");
    std::memcpy(m.format, "abcdefgh", 8);  // no terminator
    EXPECT_EQ(m.format_str(), "abcdefgh");
    std::memset(m.format, 0, 8);
    std::memcpy(m.format, "jp\xFFg", 4);
    EXPECT_EQ(m.format_str(), "jp\xEF\xBF\xBDg");
    write_text(m.format, "jpeg");
    m.width = 640;
    m.height = 480;
    m.data.assign(12345, 0xD8);
    EXPECT_EQ(log_summary(m), "CompressedImage(jpeg, 640x480, 12345 bytes)");
}

// An empty image encodes to 64 bytes. The 8-byte format comes first, then the data count as 8
// bytes at 8, then the data from 16. width follows the data directly: 16 + 5 = 21.
TEST(CompressedImageEncoding, LayoutAndRoundTrip) {
    CompressedImage m{};
    ASSERT_EQ(encode_to_bytes(m).size(), 64u);

    write_text(m.format, "png");
    m.data = {1, 2, 3, 0, 255};
    m.width = 7;
    m.height = 9;
    write_text(m.frame_id, "camera");
    m.timestamp_ns = 123;
    const auto bytes = encode_to_bytes(m);
    ASSERT_EQ(bytes.size(), 69u);
    uint64_t count = 0;
    std::memcpy(&count, bytes.data() + 8, 8);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(bytes[16 + 4], 255);
    uint32_t width = 0;
    std::memcpy(&width, bytes.data() + 21, 4);
    EXPECT_EQ(width, 7u);

    auto back = decode_from_bytes<CompressedImage>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
    // Every shorter prefix, down to empty, must fail to decode.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_from_bytes<CompressedImage>(std::span(bytes).first(cut)).ok()) << cut;
}

// Counts of 57, 2^40 and all ones each claim more bytes than follow, and each fails with the same
// io error text.
TEST(CompressedImageEncoding, HugeCountIsRefusedBeforeAllocating) {
    std::vector<uint8_t> bytes = encode_to_bytes(CompressedImage{});
    for (uint64_t count : {uint64_t{57}, uint64_t{1} << 40, ~uint64_t{0}}) {
        std::memcpy(bytes.data() + 8, &count, 8);
        auto back = decode_from_bytes<CompressedImage>(bytes);
        ASSERT_FALSE(back.ok()) << count;
        EXPECT_EQ(back.error().text, "io error: failed to fill whole buffer");
    }
    // A count the input does hold is read.
    const uint64_t fits = 40;
    std::memcpy(bytes.data() + 8, &fits, 8);
    bytes.insert(bytes.end(), fits, 0);
    auto back = decode_from_bytes<CompressedImage>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->data.size(), 40u);
}

}  // namespace
}  // namespace tavik::msg
