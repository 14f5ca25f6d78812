// Debug texts, log summaries, text fields, time stamps and the constructors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

// These feed the cases that print NaN as "NaN" and infinities as "inf" and "-inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Whole floats print with ".0", and 1e-5 prints in exponent form. Nested records print in their
// own braces, and byte arrays print as lists of numbers.
TEST(DebugText, GoldenTexts) {
    Vector3 v{1, 2, 3};
    EXPECT_EQ(log_summary(v), "Vector3 { x: 1.0, y: 2.0, z: 3.0 }");

    Pose3D identity{};
    identity.orientation.w = 1;
    EXPECT_EQ(log_summary(identity),
              "Pose3D { position: Point3 { x: 0.0, y: 0.0, z: 0.0 }, orientation: Quaternion { x: 0.0, y: 0.0, "
              "z: 0.0, w: 1.0 }, timestamp_ns: 0 }");

    Pose2D p{0.5, -3.25, 1e-5, 7};
    EXPECT_EQ(p.debug_text(), "Pose2D { x: 0.5, y: -3.25, theta: 1e-5, timestamp_ns: 7 }");

    ServoCommand s{};
    s.servo_id = 3;
    s.position = 0.1f;
    s.speed = kNaN;
    s.enable = 1;
    s.timestamp_ns = 9;
    EXPECT_EQ(s.debug_text(), "ServoCommand { servo_id: 3, position: 0.1, speed: NaN, enable: 1, timestamp_ns: 9 }");

    SafetyStatus safety{};
    safety.fault_code = 4;
    EXPECT_EQ(log_summary(safety),
              "SafetyStatus { enabled: 0, estop_engaged: 0, watchdog_ok: 0, limits_ok: 0, comms_ok: 0, mode: 0, "
              "fault_code: 4, timestamp_ns: 0 }");

    // The bytes of "gps" (103, 112, 115) are followed by 29 zeros, which the loop from 3 to 31
    // appends.
    TimeReference t{};
    t.offset_ns = -12;
    write_text(t.source, "gps");
    std::string source = "[103, 112, 115";
    for (int i = 3; i < 32; ++i) source += ", 0";
    source += "]";
    EXPECT_EQ(t.debug_text(),
              "TimeReference { time_ref_ns: 0, source: " + source + ", offset_ns: -12, timestamp_ns: 0 }");

    // Clock's padding bytes appear in the text as a six-byte field named _pad.
    Clock c{};
    c.sim_speed = kInf;
    EXPECT_EQ(c.debug_text(),
              "Clock { clock_ns: 0, realtime_ns: 0, sim_speed: inf, paused: 0, source: 0, _pad: [0, 0, 0, 0, 0, 0], "
              "timestamp_ns: 0 }");
}

// Only the first five bytes of the list are matched: "map" as 109, 97, 112 and then the zero fill.
TEST(DebugText, TextFieldsPrintAsBytes) {
    PoseStamped p{};
    write_text(p.frame_id, "map");
    const std::string text = p.debug_text();
    EXPECT_NE(text.find("frame_id: [109, 97, 112, 0, 0,"), std::string::npos) << text;
}

// create stamps from the clock, so the expected text is built from the stamp it got.
TEST(DebugText, TwistFromConstructor) {
    Twist t = Twist::create({1, 0, 0}, {0, 0, 0.5});
    EXPECT_NE(t.timestamp_ns, 0u);
    EXPECT_EQ(log_summary(t), "Twist { linear: [1.0, 0.0, 0.0], angular: [0.0, 0.0, 0.5], timestamp_ns: " +
                                  std::to_string(t.timestamp_ns) + " }");
}

struct CmdVelCase {
    float linear;
    float angular;
    const char* summary;
};

// Two decimals, rounded from the float's exact value. 0.125 is a true tie and goes to the even
// 0.12. 2.675f is stored slightly below 2.675, so it gives 2.67.
TEST(LogSummary, CmdVel) {
    const CmdVelCase cases[] = {
        {1.5f, -0.25f, "CmdVel(lin=1.50, ang=-0.25)"},
        {0.0f, 0.0f, "CmdVel(lin=0.00, ang=0.00)"},
        {0.125f, 2.675f, "CmdVel(lin=0.12, ang=2.67)"},  // exact binary values, half to even
        {kNaN, 1.0f, "CmdVel(lin=NaN, ang=1.00)"},
        {kInf, -kInf, "CmdVel(lin=inf, ang=-inf)"},
    };
    for (const auto& c : cases) {
        CmdVel v{};
        v.linear = c.linear;
        v.angular = c.angular;
        EXPECT_EQ(log_summary(v), c.summary);
    }
}

// A 40-byte text keeps 31 bytes and a zero in byte 31, overwriting the 0xAA fill.
TEST(TextField, WriterCutsAndTerminates) {
    uint8_t field[32];
    std::memset(field, 0xAA, sizeof field);
    write_text(field, std::string(40, 'x'));
    EXPECT_EQ(text_bytes(field), std::string(31, 'x'));
    EXPECT_EQ(field[31], 0);

    // Writing a shorter text zeroes every byte after it, so nothing of the earlier 31 x's remains.
    write_text(field, "ab");
    EXPECT_EQ(text_bytes(field), "ab");
    EXPECT_TRUE(std::all_of(field + 2, field + 32, [](uint8_t b) { return b == 0; }));
}

// A text longer than the field is cut before the character that does not
// fit whole, never inside it.
TEST(TextField, WriterCutsAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::string kept;
    };
    const std::string e = "\u00e9";         // 2 bytes
    const std::string euro = "\u20ac";      // 3 bytes
    const std::string clef = "\U0001d11e";  // 4 bytes
    std::string es;
    for (int i = 0; i < 20; ++i) es += e;
    // Traces against the 31-byte room: twenty 2-byte characters would split the 16th, so 30 bytes
    // are kept. "ab" plus nine 3-byte characters is 29 bytes, and a tenth would end at 32. With 28
    // x's the 4-byte character would end at 32, so it is dropped. With 27 x's it ends exactly at
    // 31 and the "y" is dropped. Six continuation bytes after 26 x's keep only 2, 28 bytes in all.
    const Case cases[] = {
        {es, es.substr(0, 30)},                                  // 15 whole characters
        {"a" + es, ("a" + es).substr(0, 31)},                    // ends exactly on a boundary
        {"ab" + euro + euro + euro + euro + euro + euro + euro + euro + euro + euro + euro,
         "ab" + euro + euro + euro + euro + euro + euro + euro + euro + euro},  // 29 bytes
        {std::string(28, 'x') + clef, std::string(28, 'x')},    // the 4-byte character left out
        {std::string(27, 'x') + clef + "y", std::string(27, 'x') + clef},
        // Not UTF-8: at most 3 bytes are given up.
        {std::string(26, 'x') + std::string(6, '\x80'), std::string(26, 'x') + std::string(2, '\x80')},
    };
    // Each case starts from a 0xAA fill, so the zeroing of every byte after the kept text is
    // checked too.
    for (const Case& c : cases) {
        uint8_t field[32];
        std::memset(field, 0xAA, sizeof field);
        write_text(field, c.text);
        EXPECT_EQ(text_bytes(field), c.kept) << c.text;
        EXPECT_TRUE(std::all_of(field + c.kept.size(), field + 32, [](uint8_t b) { return b == 0; })) << c.text;
    }
}

// The readers stop at the first zero byte, or take all 32 bytes without one. Heartbeat::name and
// component_str swap a bad byte, or an incomplete sequence at the end, for the three bytes in the
// expected text. source_name instead gives an empty string for invalid input.
TEST(TextField, Readers) {
    Heartbeat h{};
    std::memcpy(h.node_name, "node", 4);
    EXPECT_EQ(h.name(), "node");

    std::memset(h.node_name, 'a', 32);  // no terminator: all 32 bytes
    EXPECT_EQ(h.name(), std::string(32, 'a'));

    std::memset(h.node_name, 0, 32);
    h.node_name[0] = 0x6E;
    h.node_name[1] = 0xFF;
    EXPECT_EQ(h.name(), "n\xEF\xBF\xBD");

    DiagnosticStatus d{};
    const uint8_t truncated[] = {'o', 'k', 0xE2, 0x82};  // incomplete sequence at the end
    std::memcpy(d.component, truncated, sizeof truncated);
    EXPECT_EQ(d.component_str(), "ok\xEF\xBF\xBD");

    TimeReference t{};
    write_text(t.source, "gps");
    EXPECT_EQ(t.source_name(), "gps");
    std::memset(t.source, 'z', 32);
    EXPECT_EQ(t.source_name(), std::string(32, 'z'));
    t.source[0] = 0xFF;
    EXPECT_EQ(t.source_name(), "");
}

// from_int writes key and value as text fields with value_type 1 (kInteger). The memcmp over the
// whole record also requires every other byte to be zero.
TEST(DiagnosticValueInt, Cases) {
    DiagnosticValue v = DiagnosticValue::from_int("temp", -42);
    EXPECT_EQ(text_bytes(v.key), "temp");
    EXPECT_EQ(text_bytes(v.value), "-42");
    EXPECT_EQ(v.value_type, DiagnosticValue::kInteger);
    DiagnosticValue expected{};
    std::memcpy(expected.key, "temp", 4);
    std::memcpy(expected.value, "-42", 3);
    expected.value_type = 1;
    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0);

    // A 40-byte key is cut to 31 bytes plus a terminating zero, as write_text does.
    v = DiagnosticValue::from_int(std::string(40, 'k'), 0);
    EXPECT_EQ(text_bytes(v.key), std::string(31, 'k'));
    EXPECT_EQ(v.key[31], 0);

    // The lowest int64_t, whose negation overflows, still prints in full.
    v = DiagnosticValue::from_int("min", std::numeric_limits<int64_t>::min());
    EXPECT_EQ(text_bytes(v.value), "-9223372036854775808");
}

// stamp_from(s, n) = s·1e9 + n, e.g. (2, 5) gives 2000000005. Any negative second gives 0, even
// with nanoseconds just short of a full second.
TEST(Stamp, BeforeTheEpochIsZero) {
    EXPECT_EQ(stamp_from(-1, 999'999'999), 0u);
    EXPECT_EQ(stamp_from(0, 0), 0u);
    EXPECT_EQ(stamp_from(2, 5), 2'000'000'005u);
}

// wall_clock puts one reading into clock_ns, realtime_ns and timestamp_ns, so all three are equal.
TEST(Constructors, WallClockAndTransform) {
    Clock c = Clock::wall_clock();
    EXPECT_NE(c.clock_ns, 0u);
    EXPECT_EQ(c.clock_ns, c.realtime_ns);
    EXPECT_EQ(c.clock_ns, c.timestamp_ns);
    EXPECT_EQ(c.sim_speed, 1.0);
    EXPECT_EQ(c.paused, 0);
    EXPECT_EQ(c.source, Clock::kWallClock);
    EXPECT_NE(c.debug_text().find("_pad: [0, 0, 0, 0, 0, 0]"), std::string::npos);

    TransformStamped t = TransformStamped::create({1, 2, 3}, {0, 0, 2, 0});
    EXPECT_EQ(t.rotation[2], 2.0);  // kept as given, not normalised
    EXPECT_EQ(t.translation[1], 2.0);
    EXPECT_NE(t.timestamp_ns, 0u);

    Accel a = Accel::create({0, 0, -9.81}, {0, 0, 0});
    EXPECT_EQ(a.linear[2], -9.81);
    EXPECT_NE(a.timestamp_ns, 0u);
}

// With the four flags set, fault_code 0 and the stop off, is_safe is true. A non-zero fault_code,
// or an engaged stop, each make it false.
TEST(SafetyStatusCheck, IsSafe) {
    SafetyStatus s{};
    s.enabled = s.watchdog_ok = s.limits_ok = s.comms_ok = 1;
    EXPECT_TRUE(s.is_safe());
    s.comms_ok = 2;  // any non-zero byte is set
    EXPECT_TRUE(s.is_safe());
    s.fault_code = 1;
    EXPECT_FALSE(s.is_safe());
    s.fault_code = 0;
    s.estop_engaged = 1;
    EXPECT_FALSE(s.is_safe());
}

}  // namespace
}  // namespace tavik::msg
