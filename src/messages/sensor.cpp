/*
 * Supplies the generated record operations for the sensor records and the helpers built on top of
 * them. The create functions start from a zeroed record and set only the values that differ from
 * zero. The joint-name and log helpers read fields in place.
 */
#include "messages/sensor.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

// Each expansion also checks, at compile time, that the listed fields and pads cover every byte of
// the record and that it is trivially copyable with standard layout.
TAVIK_DEFINE_RECORD_OPS(LaserScan)
TAVIK_DEFINE_RECORD_OPS(Imu)
TAVIK_DEFINE_RECORD_OPS(Odometry)
TAVIK_DEFINE_RECORD_OPS(RangeSensor)
TAVIK_DEFINE_RECORD_OPS(BatteryState)
TAVIK_DEFINE_RECORD_OPS(NavSatFix)
TAVIK_DEFINE_RECORD_OPS(JointState)
TAVIK_DEFINE_RECORD_OPS(MagneticField)
TAVIK_DEFINE_RECORD_OPS(Temperature)
TAVIK_DEFINE_RECORD_OPS(FluidPressure)
TAVIK_DEFINE_RECORD_OPS(Illuminance)

Imu Imu::create() {
    Imu m{};
    // w = 1 with x, y, z = 0 is the identity quaternion.
    m.orientation[3] = 1.0;
    // All nine entries are -1, so the first one being negative marks the orientation as not
    // provided.
    std::fill(std::begin(m.orientation_covariance), std::end(m.orientation_covariance), -1.0);
    m.timestamp_ns = stamp_now();
    return m;
}

Odometry Odometry::create() {
    Odometry m{};
    // These are three separate clock reads, so the pose, twist and record stamps can differ by the
    // time between the calls.
    m.pose.timestamp_ns = stamp_now();
    m.twist.timestamp_ns = stamp_now();
    m.timestamp_ns = stamp_now();
    return m;
}

BatteryState BatteryState::create(float voltage, float percentage) {
    BatteryState m{};
    m.voltage = voltage;
    m.percentage = percentage;
    // NaN marks charge and capacity as unknown. NaN never compares equal, so operator== returns
    // false for two such records.
    m.charge = std::numeric_limits<float>::quiet_NaN();
    m.capacity = std::numeric_limits<float>::quiet_NaN();
    m.temperature = 25.0f;
    m.timestamp_ns = stamp_now();
    return m;
}

std::string NavSatFix::log_summary() const {
    return fmt::format("GPS: lat={}, lon={}, alt={}m, sats={}, fix={}", fixed_float(latitude, 6),
                       fixed_float(longitude, 6), fixed_float(altitude, 1), satellites_visible, status);
}

std::optional<std::string_view> JointState::joint_name(size_t index) const noexcept {
    // Both bounds are needed because joint_count is not validated. With joint_count 20, index 17
    // passes the first test and is refused by the second.
    if (index >= joint_count || index >= kMaxJoints) return std::nullopt;
    return read_text_strict(names[index]);
}

std::string JointState::log_summary() const { return fmt::format("JointState: {} joints", joint_count); }

}  // namespace tavik::msg
