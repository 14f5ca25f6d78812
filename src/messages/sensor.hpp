// Sensor readings: laser scans, inertial measurements, odometry, single range
// readings, batteries, satellite fixes, joint states and the environment
// sensors (magnetic field, temperature, fluid pressure, illuminance).
// Covariances are row-major; quaternions x, y, z, w. Padding bytes are
// declared members (pad*_), zero in every record built here, never encoded or
// printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/geometry.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

// One planar scan of up to 360 beams, the first at angle_min.
struct LaserScan {
    static constexpr size_t kBeams = 360;

    float ranges[kBeams]{};  // m
    float angle_min{};
    float angle_max{};
    float range_min{};
    float range_max{};
    float angle_increment{};
    float time_increment{};
    float scan_time{};
    uint8_t pad0_[4]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(LaserScan)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(ranges),          TAVIK_FIELD(angle_min),      TAVIK_FIELD(angle_max),
                          TAVIK_FIELD(range_min),       TAVIK_FIELD(range_max),      TAVIK_FIELD(angle_increment),
                          TAVIK_FIELD(time_increment),  TAVIK_FIELD(scan_time),      TAVIK_PAD(pad0_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct Imu {
    double orientation[4]{};             // quaternion x, y, z, w
    double orientation_covariance[9]{};  // first element negative: no orientation
    double angular_velocity[3]{};        // rad/s
    double angular_velocity_covariance[9]{};
    double linear_acceleration[3]{};  // m/s²
    double linear_acceleration_covariance[9]{};
    uint64_t timestamp_ns{};

    // Identity orientation marked as not provided (covariance all -1), zero
    // rates and accelerations, stamped now.
    static Imu create();

    TAVIK_RECORD(Imu)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(orientation),
                          TAVIK_FIELD(orientation_covariance),
                          TAVIK_FIELD(angular_velocity),
                          TAVIK_FIELD(angular_velocity_covariance),
                          TAVIK_FIELD(linear_acceleration),
                          TAVIK_FIELD(linear_acceleration_covariance),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// Planar pose and velocity estimate; the nested records keep their own stamps.
struct Odometry {
    Pose2D pose{};
    Twist twist{};
    double pose_covariance[36]{};
    double twist_covariance[36]{};
    uint8_t frame_id[32]{};        // text field
    uint8_t child_frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    // All zero; three clock readings, in order, for pose, twist and record.
    static Odometry create();

    TAVIK_RECORD(Odometry)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(pose),     TAVIK_FIELD(twist),          TAVIK_FIELD(pose_covariance),
                          TAVIK_FIELD(twist_covariance), TAVIK_FIELD(frame_id), TAVIK_FIELD(child_frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct RangeSensor {
    uint8_t sensor_type{};  // publisher's code
    uint8_t pad0_[3]{};
    float field_of_view{};
    float min_range{};  // m
    float max_range{};  // m
    float range{};      // m
    uint8_t pad1_[4]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(RangeSensor)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(sensor_type), TAVIK_PAD(pad0_),   TAVIK_FIELD(field_of_view),
                          TAVIK_FIELD(min_range),   TAVIK_FIELD(max_range), TAVIK_FIELD(range),
                          TAVIK_PAD(pad1_),         TAVIK_FIELD(timestamp_ns)};
    }
};

struct BatteryState {
    static constexpr size_t kMaxCells = 16;

    float voltage{};   // V
    float current{};   // A, negative while discharging
    float charge{};    // NaN when unknown
    float capacity{};  // NaN when unknown
    float percentage{};
    uint8_t power_supply_status{};
    uint8_t pad0_[3]{};
    float temperature{};
    float cell_voltages[kMaxCells]{};
    uint8_t cell_count{};  // entries of cell_voltages in use; not checked, bound it by 16
    uint8_t pad1_[3]{};
    uint64_t timestamp_ns{};

    // Voltage and percentage as given, charge and capacity unknown (NaN),
    // 25 degrees, no cells, stamped now.
    static BatteryState create(float voltage, float percentage);

    TAVIK_RECORD(BatteryState)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(voltage),     TAVIK_FIELD(current),
                          TAVIK_FIELD(charge),      TAVIK_FIELD(capacity),
                          TAVIK_FIELD(percentage),  TAVIK_FIELD(power_supply_status),
                          TAVIK_PAD(pad0_),         TAVIK_FIELD(temperature),
                          TAVIK_FIELD(cell_voltages), TAVIK_FIELD(cell_count),
                          TAVIK_PAD(pad1_),         TAVIK_FIELD(timestamp_ns)};
    }
};

struct NavSatFix {
    double latitude{};   // degrees
    double longitude{};  // degrees
    double altitude{};   // m
    double position_covariance[9]{};
    uint8_t position_covariance_type{};
    uint8_t status{};  // 0 no fix, anything else a fix
    uint16_t satellites_visible{};
    float hdop{};
    float vdop{};
    float speed{};
    float heading{};
    uint8_t pad0_[4]{};
    uint64_t timestamp_ns{};

    // "GPS: lat=48.117300, lon=11.516666, alt=545.4m, sats=8, fix=1".
    std::string log_summary() const;

    TAVIK_RECORD(NavSatFix)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(latitude),
                          TAVIK_FIELD(longitude),
                          TAVIK_FIELD(altitude),
                          TAVIK_FIELD(position_covariance),
                          TAVIK_FIELD(position_covariance_type),
                          TAVIK_FIELD(status),
                          TAVIK_FIELD(satellites_visible),
                          TAVIK_FIELD(hdop),
                          TAVIK_FIELD(vdop),
                          TAVIK_FIELD(speed),
                          TAVIK_FIELD(heading),
                          TAVIK_PAD(pad0_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// Up to 16 joints; entry i of every array belongs to joint i and only the
// first joint_count entries are meaningful (not checked: bound it by 16).
struct JointState {
    static constexpr size_t kMaxJoints = 16;

    uint8_t names[kMaxJoints][32]{};  // text fields
    uint8_t joint_count{};
    uint8_t pad0_[7]{};
    double positions[kMaxJoints]{};
    double velocities[kMaxJoints]{};
    double efforts[kMaxJoints]{};
    uint64_t timestamp_ns{};

    // The name of joint `index` by the strict reading; nothing when the index
    // is not below joint_count or 16, or the name is not valid UTF-8.
    std::optional<std::string_view> joint_name(size_t index) const noexcept;

    // "JointState: 3 joints".
    std::string log_summary() const;

    TAVIK_RECORD(JointState)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(names),      TAVIK_FIELD(joint_count), TAVIK_PAD(pad0_),
                          TAVIK_FIELD(positions),  TAVIK_FIELD(velocities),  TAVIK_FIELD(efforts),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct MagneticField {
    double magnetic_field[3]{};
    double magnetic_field_covariance[9]{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(MagneticField)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(magnetic_field), TAVIK_FIELD(magnetic_field_covariance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// Temperature, FluidPressure and Illuminance share one layout: the reading, its
// variance (0 when unknown), the sensor frame and the time.
struct Temperature {
    double temperature{};
    double variance{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(Temperature)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(temperature), TAVIK_FIELD(variance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct FluidPressure {
    double fluid_pressure{};
    double variance{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(FluidPressure)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(fluid_pressure), TAVIK_FIELD(variance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct Illuminance {
    double illuminance{};  // lux
    double variance{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(Illuminance)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(illuminance), TAVIK_FIELD(variance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

static_assert(offsetof(LaserScan, angle_min) == 1440 && offsetof(LaserScan, scan_time) == 1464 &&
              offsetof(LaserScan, timestamp_ns) == 1472);
static_assert(offsetof(Imu, orientation_covariance) == 32 && offsetof(Imu, angular_velocity) == 104 &&
              offsetof(Imu, angular_velocity_covariance) == 128 && offsetof(Imu, linear_acceleration) == 200 &&
              offsetof(Imu, linear_acceleration_covariance) == 224 && offsetof(Imu, timestamp_ns) == 296);
static_assert(offsetof(Odometry, twist) == 32 && offsetof(Odometry, pose_covariance) == 88 &&
              offsetof(Odometry, twist_covariance) == 376 && offsetof(Odometry, frame_id) == 664 &&
              offsetof(Odometry, child_frame_id) == 696 && offsetof(Odometry, timestamp_ns) == 728);
static_assert(offsetof(RangeSensor, field_of_view) == 4 && offsetof(RangeSensor, range) == 16 &&
              offsetof(RangeSensor, timestamp_ns) == 24);
static_assert(offsetof(BatteryState, power_supply_status) == 20 && offsetof(BatteryState, temperature) == 24 &&
              offsetof(BatteryState, cell_voltages) == 28 && offsetof(BatteryState, cell_count) == 92 &&
              offsetof(BatteryState, timestamp_ns) == 96);
static_assert(offsetof(NavSatFix, position_covariance) == 24 && offsetof(NavSatFix, position_covariance_type) == 96 &&
              offsetof(NavSatFix, status) == 97 && offsetof(NavSatFix, satellites_visible) == 98 &&
              offsetof(NavSatFix, hdop) == 100 && offsetof(NavSatFix, heading) == 112 &&
              offsetof(NavSatFix, timestamp_ns) == 120);
static_assert(offsetof(JointState, joint_count) == 512 && offsetof(JointState, positions) == 520 &&
              offsetof(JointState, velocities) == 648 && offsetof(JointState, efforts) == 776 &&
              offsetof(JointState, timestamp_ns) == 904);
static_assert(offsetof(MagneticField, magnetic_field_covariance) == 24 && offsetof(MagneticField, frame_id) == 96 &&
              offsetof(MagneticField, timestamp_ns) == 128);
static_assert(offsetof(Temperature, frame_id) == 16 && offsetof(Temperature, timestamp_ns) == 48);
static_assert(offsetof(FluidPressure, frame_id) == 16 && offsetof(FluidPressure, timestamp_ns) == 48);
static_assert(offsetof(Illuminance, frame_id) == 16 && offsetof(Illuminance, timestamp_ns) == 48);

}  // namespace tavik::msg
