// Force-control records: the two constructors, encoded lengths without
// padding, and the tactile array with its force buffer and true boolean.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

TEST(ForceConstructors, ForceOnly) {
    const ForceCommand c = ForceCommand::force_only(Vector3{0, 0, -5});
    EXPECT_EQ(c.target_force, (Vector3{0, 0, -5}));
    EXPECT_EQ(c.target_torque, Vector3{});
    EXPECT_EQ(std::vector<uint8_t>(c.force_mode, c.force_mode + 6), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(c.position_setpoint, Vector3{});
    EXPECT_EQ(c.orientation_setpoint, Vector3{});
    EXPECT_EQ(c.max_deviation, (Vector3{0.01, 0.01, 0.01}));
    for (double g : c.gains) EXPECT_EQ(g, 1.0);
    EXPECT_EQ(c.timeout_seconds, 0.0);
    EXPECT_EQ(text_bytes(c.frame_id), "");
    EXPECT_NE(c.timestamp_ns, 0u);

    const auto bytes = encode_to_bytes(c);
    ASSERT_EQ(bytes.size(), 222u);
    // force_mode starts at byte 48 of the encoding, after target_force and target_torque at 24
    // bytes each (24 + 24 = 48), and takes six bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 48, bytes.begin() + 54), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));
    // The value starts at -1, so a 0.0 read back proves that bytes 54..61 hold the zero
    // position_setpoint.
    double px = -1;
    std::memcpy(&px, bytes.data() + 54, 8);  // position_setpoint directly after force_mode
    EXPECT_EQ(px, 0.0);
    auto back = decode_from_bytes<ForceCommand>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
}

// WrenchStamped has no padding and keeps its encoding order in memory, so its encoding is its
// memory image byte for byte.
TEST(ForceConstructors, Wrench) {
    const WrenchStamped w = WrenchStamped::create(Vector3{1, 2, 3}, Vector3{-1, -2, -3});
    EXPECT_EQ(w.point_of_application, Point3{});
    EXPECT_EQ(text_bytes(w.frame_id), "");
    EXPECT_NE(w.timestamp_ns, 0u);
    const auto bytes = encode_to_bytes(w);
    ASSERT_EQ(bytes.size(), sizeof w);
    EXPECT_EQ(std::memcmp(bytes.data(), &w, sizeof w), 0);
}

// The summary prints each float with at least one decimal (200 becomes 200.0) and writes nested
// records such as Vector3 inline with their own field names.
TEST(ForceSummaries, DebugTexts) {
    HapticFeedback h{};
    h.vibration_intensity = 0.5f;
    h.vibration_frequency = 200;
    h.force_feedback = Vector3{0, 0, 1};
    h.pattern_type = 2;
    h.enabled = 1;
    EXPECT_EQ(log_summary(h),
              "HapticFeedback { vibration_intensity: 0.5, vibration_frequency: 200.0, duration_seconds: 0.0, "
              "force_feedback: Vector3 { x: 0.0, y: 0.0, z: 1.0 }, pattern_type: 2, enabled: 1, timestamp_ns: 0 }");

    ContactInfo c{};
    c.state = 3;
    c.confidence = 1e-5f;
    const std::string text = log_summary(c);
    // Only the opening 53 characters are compared, so the rest of the summary may change without
    // breaking this check.
    EXPECT_EQ(text.substr(0, 53), "ContactInfo { state: 3, contact_force: 0.0, contact_n");
    // A small confidence is printed in exponent form, 1e-5. A frame id is printed as a byte list
    // opening with its first byte, 0.
    EXPECT_NE(text.find("damping: 0.0, confidence: 1e-5, contact_start_time: 0, frame_id: [0,"), std::string::npos)
        << text;
}

TEST(ForceEncoding, PaddingIsNotEncoded) {
    ContactInfo c{};
    c.state = 2;
    c.contact_force = 4.5;
    c.confidence = 0.75f;
    c.contact_start_time = 99;
    auto bytes = encode_to_bytes(c);
    ASSERT_EQ(bytes.size(), 125u);
    EXPECT_EQ(bytes[0], 2);
    double force = 0;
    std::memcpy(&force, bytes.data() + 1, 8);
    EXPECT_EQ(force, 4.5);
    uint64_t start = 0;
    // The encoding leaves no gaps: state takes 1 byte, contact_force 8, then 48 and 16 bytes of
    // the fields in between, and a 4-byte confidence. So contact_start_time sits at 1 + 8 + 48 +
    // 16 + 4 = 77, with no alignment padding before the double.
    std::memcpy(&start, bytes.data() + 1 + 8 + 48 + 16 + 4, 8);
    EXPECT_EQ(start, 99u);

    ImpedanceParameters p{};
    p.enabled = 7;  // any non-zero byte is set; carried unchanged
    bytes = encode_to_bytes(p);
    ASSERT_EQ(bytes.size(), 201u);
    // enabled is encoded at byte 192 of the 201, as the raw byte 7 with no folding to 1.
    EXPECT_EQ(bytes[192], 7);
    EXPECT_EQ(encode_to_bytes(HapticFeedback{}).size(), 46u);
}

// The sample is a 4x4 array whose 16 forces are 0, 0.25, ..., 3.75, so the force buffer matches
// rows times cols.
TactileArray sample_tactile() {
    TactileArray t{};
    t.rows = 4;
    t.cols = 4;
    for (int i = 0; i < 16; ++i) t.forces.push_back(0.25f * i);
    t.total_force[2] = 30.0f;
    t.center_of_pressure[0] = 0.5f;
    t.in_contact = true;
    t.physical_size[1] = 0.02f;
    t.timestamp_ns = 1234;
    return t;
}

TEST(TactileArrayEncoding, LengthsAndRoundTrip) {
    const TactileArray t = sample_tactile();
    const auto bytes = encode_to_bytes(t);
    // 117 bytes = the 53 fixed bytes of an empty array + 16 forces of 4 bytes each.
    ASSERT_EQ(bytes.size(), 117u);
    uint64_t count = 0;
    // The force count is a 64-bit value at bytes 8..15, just before the forces.
    std::memcpy(&count, bytes.data() + 8, 8);
    EXPECT_EQ(count, 16u);
    // 16 + 64 + 12 + 8 = 100: up to the end of the count, 16 floats, three total-force floats, two
    // centre-of-pressure floats.
    EXPECT_EQ(bytes[16 + 64 + 12 + 8], 1);  // in_contact after forces, total force, centre of pressure
    auto back = decode_from_bytes<TactileArray>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);

    TactileArray empty{};
    empty.rows = 100;
    empty.cols = 100;  // not checked against the buffer
    EXPECT_EQ(encode_to_bytes(empty).size(), 53u);
    auto empty_back = decode_from_bytes<TactileArray>(encode_to_bytes(empty));
    ASSERT_TRUE(empty_back.ok());
    EXPECT_EQ(*empty_back, empty);

    // Every proper prefix must fail, from the empty input to one byte short, including cuts inside
    // the force buffer.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_from_bytes<TactileArray>(std::span(bytes).first(cut)).ok()) << cut;
}

TEST(TactileArrayEncoding, RefusesBadBoolAndHugeCounts) {
    std::vector<uint8_t> bytes = encode_to_bytes(sample_tactile());
    const size_t contact_at = 16 + 64 + 12 + 8;
    // Any byte other than 0 or 1 is refused for in_contact, and the error text names the value.
    bytes[contact_at] = 2;
    auto bad = decode_from_bytes<TactileArray>(bytes);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, compact::bad_bool_text(2));
    bytes[contact_at] = 0;
    ASSERT_TRUE(decode_from_bytes<TactileArray>(bytes).ok());

    // Counts larger than what remains fail before anything is reserved,
    // including those whose byte size wraps around.
    for (uint64_t count : {uint64_t{26}, uint64_t{1} << 62, (uint64_t{1} << 62) + 1, ~uint64_t{0}}) {
        // The 117-byte input leaves 101 bytes after the count. 26 floats need 104 bytes, so they
        // fail. 1 << 62 floats times 4 bytes wraps to 0 and (1 << 62) + 1 wraps to 4, so a size
        // check done on the product alone would pass them.
        std::memcpy(bytes.data() + 8, &count, 8);
        auto r = decode_from_bytes<TactileArray>(bytes);
        ASSERT_FALSE(r.ok()) << count;
        EXPECT_EQ(r.error().text, "io error: failed to fill whole buffer");
    }
}

TEST(TactileArraySummary, Text) {
    TactileArray t{};
    t.rows = 2;
    t.cols = 3;
    t.in_contact = true;
    t.total_force[0] = 0.5f;
    t.total_force[2] = 12.345f;  // just above the halfway point as f32
    // Forces are shown with two decimals. 12.345f is stored just above 12.345, so it rounds up to
    // 12.35.
    EXPECT_EQ(log_summary(t), "TactileArray(2x3, contact=true, force=[0.50,0.00,12.35])");
    t.in_contact = false;
    // -0.001 rounds to zero but keeps its sign, so it shows as -0.00.
    t.total_force[1] = -0.001f;
    EXPECT_EQ(log_summary(t), "TactileArray(2x3, contact=false, force=[0.50,-0.00,12.35])");
}

}  // namespace
}  // namespace tavik::msg
