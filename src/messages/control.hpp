// Actuation commands: the planar velocity command CmdVel and the control
// records for motors, differential drives, servos, PID gains, trajectory
// points and multi-joint mechanisms. Padding bytes are declared members
// (pad*_), zero in every record built here, never encoded or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/record.hpp"

namespace tavik::msg {

// Velocity command for a differential-drive base; the time stamp comes first.
struct CmdVel {
    uint64_t timestamp_ns{};
    float linear{};   // m/s, forward positive
    float angular{};  // rad/s about the vertical axis

    // "CmdVel(lin=1.50, ang=-0.25)".
    std::string log_summary() const;

    TAVIK_RECORD(CmdVel)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(timestamp_ns), TAVIK_FIELD(linear), TAVIK_FIELD(angular)};
    }
};

struct MotorCommand {
    static constexpr uint8_t kVelocity = 0;
    static constexpr uint8_t kPosition = 1;
    static constexpr uint8_t kTorque = 2;
    static constexpr uint8_t kVoltage = 3;

    uint8_t motor_id{};
    uint8_t mode{};  // 0 velocity, 1 position, 2 torque, 3 voltage
    uint8_t pad0_[6]{};
    double target{};
    double max_velocity{};
    double max_acceleration{};
    double feed_forward{};
    uint8_t enable{};  // flag
    uint8_t pad1_[7]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(MotorCommand)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(motor_id),     TAVIK_FIELD(mode),         TAVIK_PAD(pad0_),
                          TAVIK_FIELD(target),       TAVIK_FIELD(max_velocity), TAVIK_FIELD(max_acceleration),
                          TAVIK_FIELD(feed_forward), TAVIK_FIELD(enable),       TAVIK_PAD(pad1_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct DifferentialDriveCommand {
    double left_velocity{};     // rad/s
    double right_velocity{};    // rad/s
    double max_acceleration{};  // rad/s²
    uint8_t enable{};           // flag
    uint8_t pad0_[7]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(DifferentialDriveCommand)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(left_velocity), TAVIK_FIELD(right_velocity), TAVIK_FIELD(max_acceleration),
                          TAVIK_FIELD(enable),        TAVIK_PAD(pad0_),            TAVIK_FIELD(timestamp_ns)};
    }
};

struct ServoCommand {
    uint8_t servo_id{};
    uint8_t pad0_[3]{};
    float position{};  // rad
    float speed{};     // fraction 0 to 1
    uint8_t enable{};  // flag: torque on
    uint8_t pad1_[3]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(ServoCommand)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(servo_id), TAVIK_PAD(pad0_), TAVIK_FIELD(position), TAVIK_FIELD(speed),
                          TAVIK_FIELD(enable),   TAVIK_PAD(pad1_), TAVIK_FIELD(timestamp_ns)};
    }
};

struct PidConfig {
    uint8_t controller_id{};
    uint8_t pad0_[7]{};
    double kp{};
    double ki{};
    double kd{};
    double integral_limit{};
    double output_limit{};
    uint8_t anti_windup{};  // flag
    uint8_t pad1_[7]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(PidConfig)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(controller_id),  TAVIK_PAD(pad0_),           TAVIK_FIELD(kp),
                          TAVIK_FIELD(ki),             TAVIK_FIELD(kd),            TAVIK_FIELD(integral_limit),
                          TAVIK_FIELD(output_limit),   TAVIK_FIELD(anti_windup),   TAVIK_PAD(pad1_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// One point of a trajectory; its time is relative to the trajectory start.
struct TrajectoryPoint {
    double position[3]{};
    double velocity[3]{};
    double acceleration[3]{};
    double orientation[4]{};  // quaternion x, y, z, w
    double angular_velocity[3]{};
    double time_from_start{};  // s

    TAVIK_RECORD(TrajectoryPoint)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(position),    TAVIK_FIELD(velocity),         TAVIK_FIELD(acceleration),
                          TAVIK_FIELD(orientation), TAVIK_FIELD(angular_velocity), TAVIK_FIELD(time_from_start)};
    }
};

// Up to 16 joints; entry i of every array belongs to joint i and only the
// first joint_count entries are meaningful (not checked: bound it by 16).
struct JointCommand {
    static constexpr size_t kMaxJoints = 16;

    uint8_t joint_names[kMaxJoints][32]{};  // text fields
    uint8_t joint_count{};
    uint8_t pad0_[7]{};
    double positions[kMaxJoints]{};
    double velocities[kMaxJoints]{};
    double efforts[kMaxJoints]{};
    uint8_t modes[kMaxJoints]{};  // 0 position, 1 velocity, 2 effort
    uint64_t timestamp_ns{};

    TAVIK_RECORD(JointCommand)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(joint_names), TAVIK_FIELD(joint_count), TAVIK_PAD(pad0_),
                          TAVIK_FIELD(positions),   TAVIK_FIELD(velocities),  TAVIK_FIELD(efforts),
                          TAVIK_FIELD(modes),       TAVIK_FIELD(timestamp_ns)};
    }
};

static_assert(offsetof(CmdVel, linear) == 8 && offsetof(CmdVel, angular) == 12);
static_assert(offsetof(MotorCommand, mode) == 1 && offsetof(MotorCommand, target) == 8 &&
              offsetof(MotorCommand, max_velocity) == 16 && offsetof(MotorCommand, max_acceleration) == 24 &&
              offsetof(MotorCommand, feed_forward) == 32 && offsetof(MotorCommand, enable) == 40 &&
              offsetof(MotorCommand, timestamp_ns) == 48);
static_assert(offsetof(DifferentialDriveCommand, right_velocity) == 8 &&
              offsetof(DifferentialDriveCommand, max_acceleration) == 16 &&
              offsetof(DifferentialDriveCommand, enable) == 24 && offsetof(DifferentialDriveCommand, timestamp_ns) == 32);
static_assert(offsetof(ServoCommand, position) == 4 && offsetof(ServoCommand, speed) == 8 &&
              offsetof(ServoCommand, enable) == 12 && offsetof(ServoCommand, timestamp_ns) == 16);
static_assert(offsetof(PidConfig, kp) == 8 && offsetof(PidConfig, ki) == 16 && offsetof(PidConfig, kd) == 24 &&
              offsetof(PidConfig, integral_limit) == 32 && offsetof(PidConfig, output_limit) == 40 &&
              offsetof(PidConfig, anti_windup) == 48 && offsetof(PidConfig, timestamp_ns) == 56);
static_assert(offsetof(TrajectoryPoint, velocity) == 24 && offsetof(TrajectoryPoint, acceleration) == 48 &&
              offsetof(TrajectoryPoint, orientation) == 72 && offsetof(TrajectoryPoint, angular_velocity) == 104 &&
              offsetof(TrajectoryPoint, time_from_start) == 128);
static_assert(offsetof(JointCommand, joint_count) == 512 && offsetof(JointCommand, positions) == 520 &&
              offsetof(JointCommand, velocities) == 648 && offsetof(JointCommand, efforts) == 776 &&
              offsetof(JointCommand, modes) == 904 && offsetof(JointCommand, timestamp_ns) == 920);

}  // namespace tavik::msg
