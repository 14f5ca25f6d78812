// Sensor records: constructors, the joint-name reader, the two summaries of
// their own, encoded layouts and debug texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

TEST(SensorConstructors, ImuHasNoOrientation) {
    const Imu m = Imu::create();
    EXPECT_EQ(m.orientation[0], 0.0);
    EXPECT_EQ(m.orientation[3], 1.0);
    for (double c : m.orientation_covariance) EXPECT_EQ(c, -1.0);
    for (double c : m.angular_velocity_covariance) EXPECT_EQ(c, 0.0);
    for (double c : m.linear_acceleration) EXPECT_EQ(c, 0.0);
    EXPECT_NE(m.timestamp_ns, 0u);
}

// Each part is stamped by its own clock read, pose first and the record last, so the stamps are
// compared with <= and not ==. Equal or rising values both pass.
TEST(SensorConstructors, OdometryReadsTheClockThreeTimesInOrder) {
    const Odometry m = Odometry::create();
    EXPECT_NE(m.pose.timestamp_ns, 0u);
    EXPECT_LE(m.pose.timestamp_ns, m.twist.timestamp_ns);
    EXPECT_LE(m.twist.timestamp_ns, m.timestamp_ns);
    EXPECT_EQ(m.pose.x, 0.0);
    EXPECT_EQ(m.twist.linear[0], 0.0);
    EXPECT_EQ(text_bytes(m.frame_id), "");
}

// create takes only voltage and percentage. Charge and capacity come out as NaN, which never
// compares equal, so they are checked with isnan. Temperature starts at 25.
TEST(SensorConstructors, BatteryState) {
    const BatteryState b = BatteryState::create(12.6f, 80.0f);
    EXPECT_EQ(b.voltage, 12.6f);
    EXPECT_EQ(b.percentage, 80.0f);
    EXPECT_EQ(b.current, 0.0f);
    EXPECT_TRUE(std::isnan(b.charge));
    EXPECT_TRUE(std::isnan(b.capacity));
    EXPECT_EQ(b.temperature, 25.0f);
    EXPECT_EQ(b.cell_count, 0);
    EXPECT_EQ(b.power_supply_status, 0);
    EXPECT_NE(b.timestamp_ns, 0u);
}

// One joint_name lookup: the value written into joint_count, the index asked for, and the expected
// text, or nullopt for no name.
struct JointNameCase {
    uint8_t joint_count;
    size_t index;
    std::optional<std::string_view> expected;
};

// In these cases joint_name gives nullopt when the index reaches joint_count. It also gives
// nullopt at index 16 even with a count of 20, and when the stored bytes are not valid UTF-8
// (count 4, index 3). A name with no zero byte is read as all 32 bytes.
TEST(JointStateName, BoundedByCountAndArray) {
    JointState j{};
    write_text(j.names[0], "shoulder");
    write_text(j.names[1], "elbow");
    std::memset(j.names[2], 'w', 32);  // no terminator: all 32 bytes
    j.names[3][0] = 0xC3;              // invalid UTF-8
    const JointNameCase cases[] = {
        {0, 0, std::nullopt},
        {2, 1, "elbow"},
        {2, 2, std::nullopt},
        {3, 2, std::string_view("wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww")},
        {4, 3, std::nullopt},
        {20, 16, std::nullopt},
        {20, 0, "shoulder"},
        {255, 1000, std::nullopt},
    };
    // The same record is reused for every case and only joint_count changes, so the names written
    // above stay put. The streamed count and index label a failing case.
    for (const auto& c : cases) {
        j.joint_count = c.joint_count;
        EXPECT_EQ(j.joint_name(c.index), c.expected) << int(c.joint_count) << " " << c.index;
    }
}

// Latitude and longitude print with six decimals, and altitude with one decimal and an "m" after
// it. In the second half, the sign of a value that rounds to zero is kept ("-0.000000"), and a NaN
// altitude prints as "NaN".
TEST(SensorSummaries, OwnTexts) {
    NavSatFix f{};
    f.latitude = 48.1173;
    f.longitude = 11.516666;
    f.altitude = 545.4;
    f.satellites_visible = 8;
    f.status = 1;
    EXPECT_EQ(log_summary(f), "GPS: lat=48.117300, lon=11.516666, alt=545.4m, sats=8, fix=1");
    f.latitude = -0.0000005;  // rounds half to even at the sixth decimal
    f.status = 0;
    f.altitude = std::nan("");
    EXPECT_EQ(log_summary(f), "GPS: lat=-0.000000, lon=11.516666, alt=NaNm, sats=8, fix=0");

    // The JointState summary prints joint_count exactly as stored.
    JointState j{};
    j.joint_count = 3;
    EXPECT_EQ(log_summary(j), "JointState: 3 joints");
    j.joint_count = 200;  // not checked
    EXPECT_EQ(log_summary(j), "JointState: 200 joints");
}

// Builds the comma list of n zeros used for the tail of a byte-array field, e.g. n = 3 gives "0,
// 0, 0".
std::string zeros(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? ", 0" : "0";
    return out;
}

// These records have no summary of their own, so they print as "Type { field: value, ... }". Whole
// floats keep a fraction ("4.0"), and text fields print as lists of byte values.
TEST(SensorSummaries, DebugTexts) {
    RangeSensor r{};
    r.sensor_type = 2;
    r.field_of_view = 0.5f;
    r.min_range = 0.02f;
    r.max_range = 4.0f;
    r.range = 1.25f;
    r.timestamp_ns = 9;
    EXPECT_EQ(log_summary(r),
              "RangeSensor { sensor_type: 2, field_of_view: 0.5, min_range: 0.02, max_range: 4.0, range: 1.25, "
              "timestamp_ns: 9 }");

    // frame_id "a" prints as 97 followed by 31 zeros, 32 entries in all.
    Temperature t{};
    t.temperature = 21.5;
    write_text(t.frame_id, "a");
    EXPECT_EQ(log_summary(t), "Temperature { temperature: 21.5, variance: 0.0, frame_id: [97, " + zeros(31) +
                                  "], timestamp_ns: 0 }");

    // Only prefixes are compared, so the printed variance and the later fields are not checked
    // here.
    Illuminance i{};
    EXPECT_EQ(log_summary(i).substr(0, 42), "Illuminance { illuminance: 0.0, variance: ");
    FluidPressure p{};
    p.fluid_pressure = 101325;
    EXPECT_EQ(log_summary(p).substr(0, 49), "FluidPressure { fluid_pressure: 101325.0, varianc");
}

// The encoding starts with 1440 bytes of ranges, equal bit for bit to the array. Then come
// angle_min at 1440, scan_time at 1464, and the 8-byte stamp at 1468, which gives 1468 + 8 = 1476
// in all.
TEST(SensorEncoding, LaserScanRangesComeFirst) {
    LaserScan s{};
    for (size_t i = 0; i < LaserScan::kBeams; ++i) s.ranges[i] = static_cast<float>(i);
    s.angle_min = -1.5f;
    s.scan_time = 0.1f;
    s.timestamp_ns = 0x0102030405060708;
    const auto bytes = encode_to_bytes(s);
    ASSERT_EQ(bytes.size(), 1476u);
    EXPECT_EQ(std::memcmp(bytes.data(), s.ranges, 1440), 0);
    float angle_min = 0;
    std::memcpy(&angle_min, bytes.data() + 1440, 4);
    EXPECT_EQ(angle_min, -1.5f);
    float scan_time = 0;
    std::memcpy(&scan_time, bytes.data() + 1464, 4);
    EXPECT_EQ(scan_time, 0.1f);
    uint64_t stamp = 0;
    std::memcpy(&stamp, bytes.data() + 1468, 8);  // directly after scan_time: no padding encoded
    EXPECT_EQ(stamp, s.timestamp_ns);
}

// BatteryState encodes to 98 bytes. power_supply_status is a single byte at 20 and temperature
// fills 21 to 24. The 16 cell voltages take 64 bytes from 25, which puts cell_count at 89.
TEST(SensorEncoding, BatteryStateStatusByte) {
    BatteryState b = BatteryState::create(12.6f, 80.0f);
    b.power_supply_status = 3;
    b.cell_count = 2;
    b.cell_voltages[15] = 4.2f;
    const auto bytes = encode_to_bytes(b);
    ASSERT_EQ(bytes.size(), 98u);
    EXPECT_EQ(bytes[20], 3);  // directly after percentage
    float temperature = 0;
    std::memcpy(&temperature, bytes.data() + 21, 4);
    EXPECT_EQ(temperature, 25.0f);
    EXPECT_EQ(bytes[21 + 4 + 64], 2);  // cell_count after the 16 cell voltages

    // Decoding brings back the last cell voltage, the NaN charge (checked with isnan) and the
    // clock-read stamp unchanged.
    auto back = decode_from_bytes<BatteryState>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->cell_voltages[15], 4.2f);
    EXPECT_TRUE(std::isnan(back->charge));
    EXPECT_EQ(back->timestamp_ns, b.timestamp_ns);
}

// Neither encoding nor decoding checks ranges. A latitude of 500, 0xFFFF satellites, a joint_count
// of 99 and an effort of -1e300 all come back exactly as written.
TEST(SensorEncoding, OutOfRangeValuesTravelUnchanged) {
    NavSatFix f{};
    f.latitude = 500;
    f.satellites_visible = 0xFFFF;
    JointState j{};
    j.joint_count = 99;
    j.efforts[15] = -1e300;
    auto f2 = decode_from_bytes<NavSatFix>(encode_to_bytes(f));
    auto j2 = decode_from_bytes<JointState>(encode_to_bytes(j));
    ASSERT_TRUE(f2.ok() && j2.ok());
    EXPECT_EQ(f2->latitude, 500.0);
    EXPECT_EQ(f2->satellites_visible, 0xFFFF);
    EXPECT_EQ(j2->joint_count, 99);
    EXPECT_EQ(j2->efforts[15], -1e300);
}

}  // namespace
}  // namespace tavik::msg
