// Contact-rich manipulation: measured wrenches, hybrid force/position
// commands, impedance parameters, contact estimates and haptic requests.
// Six-element arrays run x, y, z, then rotation about x, y, z. Padding bytes
// are declared members (pad*_), never encoded or printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/geometry.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

// A measured force and torque, the point they act at, a frame name and a nanosecond stamp; every
// member starts on an 8-byte boundary, so no padding member is needed.
struct WrenchStamped {
    Vector3 force{};   // N
    Vector3 torque{};  // N·m
    Point3 point_of_application{};  // m
    uint8_t frame_id[32]{};         // text field
    uint64_t timestamp_ns{};

    // Copies of force and torque, applied at the origin, stamped now.
    static WrenchStamped create(const Vector3& force, const Vector3& torque);

    TAVIK_RECORD(WrenchStamped)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(force), TAVIK_FIELD(torque), TAVIK_FIELD(point_of_application),
                          TAVIK_FIELD(frame_id), TAVIK_FIELD(timestamp_ns)};
    }
};

// Target wrench, per-axis mode flags, pose set-points, limits and gains in 224 bytes, with one
// explicit gap after the six mode bytes.
struct ForceCommand {
    Vector3 target_force{};   // N
    Vector3 target_torque{};  // N·m
    uint8_t force_mode[6]{};  // per axis: 1 under force control, 0 following the set-points
    // The six mode bytes end at byte 54; these two bring position_setpoint to byte 56, where its
    // doubles are 8-byte aligned.
    uint8_t pad0_[2]{};
    Vector3 position_setpoint{};     // m
    Vector3 orientation_setpoint{};  // rad
    Vector3 max_deviation{};         // m
    // One gain per axis; force_only sets all six to 1.0.
    double gains[6]{};
    double timeout_seconds{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    // Force control on the three translation axes only: deviation 0.01 m,
    // unit gains, no timeout, stamped now.
    static ForceCommand force_only(const Vector3& target_force);

    TAVIK_RECORD(ForceCommand)
    static constexpr auto fields() {
        // Members in declaration order, with pad0_ marked by TAVIK_PAD instead of TAVIK_FIELD at
        // the place it occupies.
        return std::tuple{TAVIK_FIELD(target_force),         TAVIK_FIELD(target_torque),
                          TAVIK_FIELD(force_mode),           TAVIK_PAD(pad0_),
                          TAVIK_FIELD(position_setpoint),    TAVIK_FIELD(orientation_setpoint),
                          TAVIK_FIELD(max_deviation),        TAVIK_FIELD(gains),
                          TAVIK_FIELD(timeout_seconds),      TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// A contact estimate: state, a scalar force, normal, point, stiffness, damping, confidence and the
// start time of the contact.
struct ContactInfo {
    uint8_t state{};  // 0 no contact; 1, 2, 3 states of contact
    // state takes byte 0; these seven bytes move contact_force to byte 8.
    uint8_t pad0_[7]{};
    double contact_force{};  // N
    Vector3 contact_normal{};
    Point3 contact_point{};  // m
    double stiffness{};
    double damping{};
    // Single precision, unlike the doubles around it; pad1_ then fills bytes 84 to 87.
    float confidence{};
    uint8_t pad1_[4]{};
    uint64_t contact_start_time{};  // ns since the UNIX epoch
    uint8_t frame_id[32]{};         // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(ContactInfo)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(state),         TAVIK_PAD(pad0_),          TAVIK_FIELD(contact_force),
                          TAVIK_FIELD(contact_normal), TAVIK_FIELD(contact_point), TAVIK_FIELD(stiffness),
                          TAVIK_FIELD(damping),       TAVIK_FIELD(confidence),    TAVIK_PAD(pad1_),
                          TAVIK_FIELD(contact_start_time), TAVIK_FIELD(frame_id), TAVIK_FIELD(timestamp_ns)};
    }
};

// Vibration settings as floats, a force vector, a pattern byte and an on/off flag, with two
// explicit gaps.
struct HapticFeedback {
    float vibration_intensity{};
    float vibration_frequency{};  // Hz
    float duration_seconds{};
    // The three floats end at byte 12; these four bytes bring force_feedback to 16.
    uint8_t pad0_[4]{};
    Vector3 force_feedback{};  // N
    uint8_t pattern_type{};
    uint8_t enabled{};  // flag
    // pattern_type and enabled take bytes 40 and 41; these six bytes bring timestamp_ns to 48.
    uint8_t pad1_[6]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(HapticFeedback)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(vibration_intensity), TAVIK_FIELD(vibration_frequency),
                          TAVIK_FIELD(duration_seconds),    TAVIK_PAD(pad0_),
                          TAVIK_FIELD(force_feedback),      TAVIK_FIELD(pattern_type),
                          TAVIK_FIELD(enabled),             TAVIK_PAD(pad1_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// Four six-element arrays of 48 bytes each fill bytes 0 to 191, so enabled sits at 192.
struct ImpedanceParameters {
    double stiffness[6]{};
    double damping[6]{};
    double inertia[6]{};
    double force_limits[6]{};
    uint8_t enabled{};  // flag
    // Brings timestamp_ns from byte 193 to 200.
    uint8_t pad0_[7]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(ImpedanceParameters)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(stiffness),    TAVIK_FIELD(damping), TAVIK_FIELD(inertia),
                          TAVIK_FIELD(force_limits), TAVIK_FIELD(enabled), TAVIK_PAD(pad0_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// Pins the memory image: force fills bytes 0 to 23, torque 24 to 47, the point 48 to 71 and the
// name 72 to 103; any reordered or resized member fails to compile.
static_assert(offsetof(WrenchStamped, torque) == 24 && offsetof(WrenchStamped, point_of_application) == 48 &&
              offsetof(WrenchStamped, frame_id) == 72 && offsetof(WrenchStamped, timestamp_ns) == 104);
// For example max_deviation at 104 plus 24 bytes puts gains at 128, and six doubles there put
// timeout_seconds at 176.
static_assert(offsetof(ForceCommand, force_mode) == 48 && offsetof(ForceCommand, position_setpoint) == 56 &&
              offsetof(ForceCommand, orientation_setpoint) == 80 && offsetof(ForceCommand, max_deviation) == 104 &&
              offsetof(ForceCommand, gains) == 128 && offsetof(ForceCommand, timeout_seconds) == 176 &&
              offsetof(ForceCommand, frame_id) == 184 && offsetof(ForceCommand, timestamp_ns) == 216);
// Checks both ContactInfo gaps: contact_force at 8 after pad0_, contact_start_time at 88 after
// pad1_.
static_assert(offsetof(ContactInfo, contact_force) == 8 && offsetof(ContactInfo, contact_normal) == 16 &&
              offsetof(ContactInfo, contact_point) == 40 && offsetof(ContactInfo, stiffness) == 64 &&
              offsetof(ContactInfo, damping) == 72 && offsetof(ContactInfo, confidence) == 80 &&
              offsetof(ContactInfo, contact_start_time) == 88 && offsetof(ContactInfo, frame_id) == 96 &&
              offsetof(ContactInfo, timestamp_ns) == 128);
static_assert(offsetof(HapticFeedback, force_feedback) == 16 && offsetof(HapticFeedback, pattern_type) == 40 &&
              offsetof(HapticFeedback, enabled) == 41 && offsetof(HapticFeedback, timestamp_ns) == 48);
static_assert(offsetof(ImpedanceParameters, damping) == 48 && offsetof(ImpedanceParameters, inertia) == 96 &&
              offsetof(ImpedanceParameters, force_limits) == 144 && offsetof(ImpedanceParameters, enabled) == 192 &&
              offsetof(ImpedanceParameters, timestamp_ns) == 200);

}  // namespace tavik::msg
