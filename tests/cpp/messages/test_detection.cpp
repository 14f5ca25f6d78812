// Detection, tracking, landmark and segmentation records: summaries, the
// strict class-name readers, the packed Landmark3D and the reserved fields
// that travel in both forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

// Golden log_summary texts. 1.25 is exact in f32 yet prints as "1.2", so an exact tie does not
// round up. 40.96 prints as "41.0".
TEST(DetectionSummaries, GoldenTexts) {
    BoundingBox2D b{1.25f, 2.0f, 30.04f, 40.96f};
    EXPECT_EQ(log_summary(b), "BBox2D(1.2,2.0 30.0x41.0)");

    BoundingBox3D b3{};
    b3.cx = 1;
    b3.cy = -2.25f;
    b3.cz = 3;
    b3.length = 4;
    b3.width = 5;
    b3.height = 6.05f;  // just above 6.05 as f32
    // -2.25 is also an exact tie and prints as "-2.2". 6.05f prints as "6.1" because it sits just
    // above 6.05.
    EXPECT_EQ(log_summary(b3), "BBox3D(c=1.0,-2.2,3.0 4.0x5.0x6.1)");

    Detection d{};
    d.class_id = 3;
    d.confidence = 0.876f;
    d.bbox.x = 12.4f;
    d.bbox.y = 7.6f;
    // Confidence shows two decimals (0.876 becomes 0.88). The bbox corner shows none (12.4 becomes
    // 12, 7.6 becomes 8).
    EXPECT_EQ(log_summary(d), "Det(cls=3, conf=0.88, bbox=12,8)");

    Detection3D d3{};
    d3.class_id = 7;
    d3.confidence = 0.5f;
    EXPECT_EQ(log_summary(d3), "Det3D(cls=7, conf=0.50)");

    // The summary reorders the aggregate's fields: the first value is tracks, the fifth is active
    // and the second is frame.
    TrackingHeader h{4, 17, 0, 100, 3, 0};
    EXPECT_EQ(log_summary(h), "TrackingHdr(tracks=4, active=3, frame=17)");

    TrackedObject t{};
    t.track_id = 1ull << 40;
    t.class_id = 2;
    t.confidence = 0.9f;
    t.age = 12;
    // 1<<40 prints in full as 1099511627776, so the track id is not narrowed to 32 bits.
    EXPECT_EQ(log_summary(t), "Tracked(id=1099511627776, cls=2, conf=0.90, age=12)");

    Landmark l{1.05f, 2.0f, 0.9f, 3};  // 1.05f lies just below 1.05
    EXPECT_EQ(log_summary(l), "Landmark(idx=3, 1.0,2.0 vis=0.90)");

    Landmark3D l3{};
    l3.x = 1;
    l3.y = 2;
    l3.z = -0.04f;
    l3.visibility = 1;
    l3.index = 20;
    // -0.04 rounds to "-0.0" and keeps its sign.
    EXPECT_EQ(log_summary(l3), "Landmark3D(idx=20, 1.0,2.0,-0.0 vis=1.00)");

    LandmarkArray a{};
    a.num_landmarks = 17;
    a.dimension = 2;
    a.confidence = 0.8f;
    // A dimension of 2 is printed as "2D".
    EXPECT_EQ(log_summary(a), "LandmarkArray(n=17, 2D, conf=0.80)");
}

struct MaskCase {
    uint32_t mask_type;
    const char* summary;
};

// mask_type values 0 to 2 have names. Both 3 and the all-ones value fall back to "unknown".
TEST(DetectionSummaries, SegmentationMaskTypes) {
    const MaskCase cases[] = {
        {0, "SegmentationMask { 640x480, semantic, 21 classes }"},
        {1, "SegmentationMask { 640x480, instance, 21 classes }"},
        {2, "SegmentationMask { 640x480, panoptic, 21 classes }"},
        {3, "SegmentationMask { 640x480, unknown, 21 classes }"},
        {0xFFFFFFFF, "SegmentationMask { 640x480, unknown, 21 classes }"},
    };
    for (const auto& c : cases) {
        SegmentationMask m{};
        m.width = 640;
        m.height = 480;
        m.num_classes = 21;
        m.mask_type = c.mask_type;
        EXPECT_EQ(log_summary(m), c.summary);
    }
}

// The readers are strict: invalid UTF-8 gives an empty string, never the valid prefix. A field
// filled to its end with no zero byte reads at its full length, 32 bytes here.
TEST(DetectionText, StrictReaders) {
    Detection d{};
    std::memcpy(d.class_name, "person", 6);
    EXPECT_EQ(d.class_name_str(), "person");
    d.class_name[2] = 0x80;  // a lone continuation byte: nothing, not a partial text
    EXPECT_EQ(d.class_name_str(), "");

    Detection3D d3{};
    std::memset(d3.class_name, 'c', 32);
    EXPECT_EQ(d3.class_name_str(), std::string(32, 'c'));

    TrackedObject t{};
    std::memcpy(t.class_name, "bicycle_and_ride", 16);  // 16 bytes, no zero
    EXPECT_EQ(t.class_name_str(), "bicycle_and_ride");

    SegmentationMask m{};
    // The two-byte character occupies indices 3 and 4. Zeroing index 4 leaves its lead byte alone
    // at index 3.
    write_text(m.frame_id, "cam\xC3\xA9");
    EXPECT_EQ(m.frame_id_str(), "cam\xC3\xA9");
    m.frame_id[4] = 0;  // cuts the two-byte character
    EXPECT_EQ(m.frame_id_str(), "");
}

// Landmark3D has alignment 1 and is 20 bytes. Placing two copies at buffer+3 puts them at odd
// addresses, where assignment and comparison must still work.
TEST(Landmark3DPacked, AnyAddress) {
    static_assert(alignof(Landmark3D) == 1 && sizeof(Landmark3D) == 20);
    Landmark3D l{};
    l.x = 0.5f;
    l.y = -1.5f;
    l.z = 2.25f;
    l.visibility = 0.75f;
    l.index = 0xA1B2C3D4;

    // Two records back to back at an odd offset, as in a packed array.
    alignas(8) uint8_t buffer[64] = {};
    auto* at = reinterpret_cast<Landmark3D*>(buffer + 3);
    at[0] = l;
    at[1] = l;
    at[1].index = 7;
    EXPECT_EQ(at[0], l);
    EXPECT_EQ(at[1].index, 7u);
    // The bytes at the odd address equal l's bytes, so copying into the buffer kept the exact
    // layout.
    EXPECT_EQ(std::memcmp(buffer + 3, &l, sizeof l), 0);

    std::vector<uint8_t> bytes;
    compact::Writer writer(bytes);
    at[0].encode(writer);
    at[1].encode(writer);
    // Two encoded records take 40 bytes and match the packed array byte for byte.
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(std::memcmp(bytes.data(), buffer + 3, 40), 0);  // the encoding is the packed image

    // Reads only the second record, at offset 20 to 39, whose index is 7.
    compact::Reader r(bytes.data() + 20, 20);
    at[0] = Landmark3D::decode(r);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(float{at[0].x}, 0.5f);
    EXPECT_EQ(uint32_t{at[0].index}, 7u);
    // Nineteen bytes, one short of a record, must make decoding fail.
    EXPECT_FALSE(decode_from_bytes<Landmark3D>(std::span(bytes).first(19)).ok());
}

// Every record of this family encodes to its slot image, reserved fields
// included, and decodes back to the same bytes.
template <class T>
void expect_image_round_trip(const char* name) {
    std::vector<uint8_t> image(sizeof(T));
    // Fills each byte with i*13+5 modulo 256, for example 5, 18, 31, so neighbouring bytes differ.
    // A dropped or swapped field then changes the image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    T value;
    // Copying the image in sets every byte of the value, reserved fields included.
    std::memcpy(&value, image.data(), sizeof(T));
    const auto bytes = encode_to_bytes(value);
    EXPECT_EQ(bytes, image) << name;
    auto back = decode_from_bytes<T>(bytes);
    ASSERT_TRUE(back.ok()) << name;
    // Compares the decoded object's raw bytes against the image, so reserved bytes are checked as
    // well as the named fields.
    EXPECT_EQ(std::memcmp(&*back, image.data(), sizeof(T)), 0) << name;
}

TEST(DetectionEncoding, EncodingIsTheSlotImage) {
    expect_image_round_trip<BoundingBox2D>("BoundingBox2D");
    expect_image_round_trip<BoundingBox3D>("BoundingBox3D");
    expect_image_round_trip<Detection>("Detection");
    expect_image_round_trip<Detection3D>("Detection3D");
    expect_image_round_trip<TrackingHeader>("TrackingHeader");
    expect_image_round_trip<TrackedObject>("TrackedObject");
    expect_image_round_trip<Landmark>("Landmark");
    expect_image_round_trip<Landmark3D>("Landmark3D");
    expect_image_round_trip<LandmarkArray>("LandmarkArray");
    expect_image_round_trip<SegmentationMask>("SegmentationMask");
}

// Reserved _pad bytes survive encoding and decoding, and they appear in debug_text like any other
// field.
TEST(DetectionEncoding, ReservedFieldsTravelAndPrint) {
    Detection d{};
    d._pad[11] = 0x5A;
    auto back = decode_from_bytes<Detection>(encode_to_bytes(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->_pad[11], 0x5A);

    BoundingBox3D b{};
    b._pad[2] = 1.5f;
    EXPECT_EQ(b.debug_text(),
              "BoundingBox3D { cx: 0.0, cy: 0.0, cz: 0.0, length: 0.0, width: 0.0, height: 0.0, roll: 0.0, "
              "pitch: 0.0, yaw: 0.0, _pad: [0.0, 0.0, 1.5] }");

    TrackedObject t{};
    // State values are carried through unvalidated, so decoding 9 still succeeds and returns 9.
    t.state = 9;  // not checked
    auto t2 = decode_from_bytes<TrackedObject>(encode_to_bytes(t));
    ASSERT_TRUE(t2.ok());
    EXPECT_EQ(t2->state, 9u);
}

}  // namespace
}  // namespace tavik::msg
