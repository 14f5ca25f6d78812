// Compact encoding of the fixed-layout records: lengths, round trips, early
// ends and the zeroed padding of every record built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "messages/all.hpp"

namespace tavik::msg {
namespace {

// Encoded length of every built fixed-layout record (GenericMessage has a
// variable encoding of its own).
const std::map<std::string_view, size_t> kEncodedLengths = {
    {"Vector3", 24},          {"Point3", 24},           {"Quaternion", 32},
    {"Pose2D", 32},           {"Pose3D", 64},           {"Twist", 56},
    {"Accel", 56},            {"TransformStamped", 64}, {"PoseStamped", 104},
    {"PoseWithCovariance", 392}, {"TwistWithCovariance", 384}, {"AccelStamped", 96},
    {"Clock", 40},            {"TimeReference", 56},    {"Heartbeat", 61},
    {"DiagnosticStatus", 173}, {"EmergencyStop", 106},  {"ResourceUsage", 60},
    {"DiagnosticValue", 97},  {"DiagnosticReport", 1594}, {"NodeHeartbeat", 38},
    {"SafetyStatus", 18},     {"CmdVel", 16},           {"MotorCommand", 43},
    {"DifferentialDriveCommand", 33}, {"ServoCommand", 18}, {"PidConfig", 50},
    {"TrajectoryPoint", 136}, {"JointCommand", 921},
    {"LaserScan", 1476},      {"Imu", 304},             {"Odometry", 736},
    {"RangeSensor", 25},      {"BatteryState", 98},     {"NavSatFix", 124},
    {"JointState", 905},      {"MagneticField", 136},   {"Temperature", 56},
    {"FluidPressure", 56},    {"Illuminance", 56},      {"CameraInfo", 368},
    {"StereoInfo", 752},      {"PlaneDetection", 128},  {"PlaneArray", 2121},
    {"BoundingBox2D", 16},    {"BoundingBox3D", 48},    {"Detection", 72},
    {"Detection3D", 104},     {"TrackingHeader", 32},   {"TrackedObject", 96},
    {"Landmark", 16},         {"Landmark3D", 20},       {"LandmarkArray", 40},
    {"SegmentationMask", 64}, {"JoystickInput", 69},    {"KeyboardInput", 65},
    {"AudioFrame", 19252},    {"WrenchStamped", 112},   {"ForceCommand", 222},
    {"ContactInfo", 125},     {"HapticFeedback", 46},   {"ImpedanceParameters", 201},
    {"NavGoal", 69},          {"GoalResult", 97},       {"Waypoint", 101},
    {"NavPath", 25946},       {"PathPlan", 3094},       {"VelocityObstacle", 44},
    {"VelocityObstacles", 1417},
};

// Calls f for every built record that is encoded field by field. Left out:
// GenericMessage and PointField (encodings of their own), RegionOfInterest
// (its true boolean refuses the pattern bytes) and the serialized records;
// their own tests cover them.
template <class F>
void for_each_record(F&& f) {
    for_each_message_type([&]<class T>(std::type_identity<T> t) {
        if constexpr (Record<T> && !std::is_same_v<T, GenericMessage> && !std::is_same_v<T, RegionOfInterest>) f(t);
    });
}

// Records whose memory image holds their fields in another order than their
// encoding.
template <class T>
inline constexpr bool kReordered =
    std::is_same_v<T, CameraInfo> || std::is_same_v<T, StereoInfo> || std::is_same_v<T, PlaneDetection>;

// Distinct, non-zero bytes so that a misplaced field shows.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
    return p;
}

TEST(Encoding, LengthsMatchTheTable) {
    size_t seen = 0;
    for_each_record([&]<class T>(std::type_identity<T>) {
        const std::string_view name = catalogue_entry(T::kId).name;
        ASSERT_TRUE(kEncodedLengths.contains(name)) << name;
        EXPECT_EQ(kEncodedSize<T>, kEncodedLengths.at(name)) << name;
        EXPECT_EQ(encode_to_bytes(T{}).size(), kEncodedLengths.at(name)) << name;
        ++seen;
    });
    EXPECT_EQ(seen, kEncodedLengths.size());
}

TEST(Encoding, DecodeThenEncodeGivesTheSameBytes) {
    for_each_record([&]<class T>(std::type_identity<T>) {
        const std::vector<uint8_t> bytes = pattern(kEncodedSize<T>);
        auto decoded = decode_from_bytes<T>(bytes);
        ASSERT_TRUE(decoded.ok()) << catalogue_entry(T::kId).name;
        EXPECT_EQ(encode_to_bytes(*decoded), bytes) << catalogue_entry(T::kId).name;
        // And back again: the record survives the round trip.
        auto again = decode_from_bytes<T>(encode_to_bytes(*decoded));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(std::memcmp(&*again, &*decoded, sizeof(T)), 0) << catalogue_entry(T::kId).name;
    });
}

TEST(Encoding, PaddingIsZeroInEveryBuiltRecord) {
    for_each_record([&]<class T>(std::type_identity<T>) {
        // All field bytes 0xFF: exactly the padding bytes stay zero.
        const std::vector<uint8_t> ones(kEncodedSize<T>, 0xFF);
        auto decoded = decode_from_bytes<T>(ones);
        ASSERT_TRUE(decoded.ok());
        const auto* image = reinterpret_cast<const uint8_t*>(&*decoded);
        const size_t zeros = static_cast<size_t>(std::count(image, image + sizeof(T), 0));
        EXPECT_EQ(zeros, sizeof(T) - kEncodedSize<T>) << catalogue_entry(T::kId).name;

        // A default-built record is all zero bytes.
        const T fresh{};
        const auto* fresh_image = reinterpret_cast<const uint8_t*>(&fresh);
        EXPECT_TRUE(std::all_of(fresh_image, fresh_image + sizeof(T), [](uint8_t b) { return b == 0; }));
    });
}

TEST(Encoding, InputEndingEarlyFailsAndExtraBytesAreIgnored) {
    for_each_record([&]<class T>(std::type_identity<T>) {
        const std::vector<uint8_t> bytes = pattern(kEncodedSize<T> + 1);
        auto short_input = decode_from_bytes<T>(std::span(bytes).first(kEncodedSize<T> - 1));
        ASSERT_FALSE(short_input.ok()) << catalogue_entry(T::kId).name;
        EXPECT_EQ(short_input.error().text, "io error: failed to fill whole buffer");

        compact::Reader r(bytes);
        (void)T::decode(r);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.remaining(), 1u) << catalogue_entry(T::kId).name;
    });
}

// Records without padding encode to exactly their memory image.
TEST(Encoding, UnpaddedRecordsEncodeToTheirMemoryImage) {
    size_t checked = 0;
    for_each_record([&]<class T>(std::type_identity<T>) {
        if constexpr (kEncodedSize<T> == sizeof(T) && !kReordered<T>) {
            auto decoded = decode_from_bytes<T>(pattern(sizeof(T)));
            ASSERT_TRUE(decoded.ok());
            const auto* image = reinterpret_cast<const uint8_t*>(&*decoded);
            EXPECT_EQ(encode_to_bytes(*decoded), std::vector<uint8_t>(image, image + sizeof(T)))
                << catalogue_entry(T::kId).name;
            ++checked;
        }
    });
    // 12 geometry records, Clock, TimeReference, DiagnosticValue, CmdVel,
    // TrajectoryPoint; Imu, Odometry, MagneticField, Temperature,
    // FluidPressure, Illuminance; the ten detection, tracking, landmark and
    // segmentation records; WrenchStamped.
    EXPECT_EQ(checked, 34u);
}

TEST(Encoding, NestedTimeStampsStaySeparate) {
    PoseStamped p{};
    p.pose.timestamp_ns = 5;
    p.timestamp_ns = 7;
    auto back = decode_from_bytes<PoseStamped>(encode_to_bytes(p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->pose.timestamp_ns, 5u);
    EXPECT_EQ(back->timestamp_ns, 7u);
}

TEST(Encoding, SafetyStatusFieldOrder) {
    SafetyStatus s{};
    s.enabled = 1;
    s.estop_engaged = 2;
    s.watchdog_ok = 3;
    s.limits_ok = 4;
    s.comms_ok = 5;
    s.mode = 6;
    s.fault_code = 0x0A0B0C0D;
    s.timestamp_ns = 0x1122334455667788;
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 0x0D, 0x0C, 0x0B, 0x0A,
                                           0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(encode_to_bytes(s), expected);
}

TEST(Encoding, DiagnosticReportCarriesAllSixteenValues) {
    DiagnosticReport r{};
    r.value_count = 2;
    for (size_t i = 0; i < DiagnosticReport::kMaxValues; ++i)
        r.values[i] = DiagnosticValue::from_int(std::string("k").append(std::to_string(i)), static_cast<int64_t>(i) - 3);
    const auto bytes = encode_to_bytes(r);
    EXPECT_EQ(bytes.size(), 1594u);
    auto back = decode_from_bytes<DiagnosticReport>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
    // A value cut anywhere fails the whole report.
    EXPECT_FALSE(decode_from_bytes<DiagnosticReport>(std::span(bytes).first(32 + 97 * 5 + 40)).ok());
    // The second value starts at offset 129 of the report.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r.values[1]) - reinterpret_cast<const uint8_t*>(&r), 129);
}

TEST(Encoding, CmdVelIsTimestampThenTwoFloats) {
    CmdVel c{};
    c.timestamp_ns = 42;
    c.linear = 1.5f;
    c.angular = -0.25f;
    const auto bytes = encode_to_bytes(c);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), &c, 16), 0);
}

TEST(Encoding, ValuesTravelUnchecked) {
    JointCommand j{};
    j.joint_count = 200;
    j.modes[15] = 7;
    j.velocities[3] = std::numeric_limits<double>::quiet_NaN();
    auto back = decode_from_bytes<JointCommand>(encode_to_bytes(j));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->joint_count, 200);
    EXPECT_EQ(back->modes[15], 7);
    EXPECT_TRUE(std::isnan(back->velocities[3]));
}

}  // namespace
}  // namespace tavik::msg
