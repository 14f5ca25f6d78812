// Geometry records: vectors, points, orientations, poses, velocities,
// accelerations and transforms. Lengths in metres, angles in radians,
// quaternions stored x, y, z, w; covariances 6 x 6 row-major. None of these
// records has padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "messages/record.hpp"

namespace tavik::msg {

// Three doubles, 24 bytes; Point3 below has the same members and layout but is a distinct type.
struct Vector3 {
    double x{};
    double y{};
    double z{};

    TAVIK_RECORD(Vector3)
    static constexpr auto fields() { return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(z)}; }
};

struct Point3 {
    double x{};
    double y{};
    double z{};

    TAVIK_RECORD(Point3)
    static constexpr auto fields() { return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(z)}; }
};

// Nothing here normalises it; the x, y, z, w order is both the member order and the field order.
struct Quaternion {
    double x{};
    double y{};
    double z{};
    double w{};

    TAVIK_RECORD(Quaternion)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(z), TAVIK_FIELD(w)};
    }
};

// A planar pose, position and heading theta, with its own stamp.
struct Pose2D {
    double x{};
    double y{};
    double theta{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(Pose2D)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(x), TAVIK_FIELD(y), TAVIK_FIELD(theta), TAVIK_FIELD(timestamp_ns)};
    }
};

// The Point3 at 0 and the Quaternion at 24 take 56 bytes before the stamp, 64 in all.
struct Pose3D {
    Point3 position{};
    Quaternion orientation{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(Pose3D)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(position), TAVIK_FIELD(orientation), TAVIK_FIELD(timestamp_ns)};
    }
};

// Plain C arrays instead of Vector3 members, but the same 48-byte span before the stamp.
struct Twist {
    double linear[3]{};
    double angular[3]{};
    uint64_t timestamp_ns{};

    // Copies of both vectors, stamped with the current time.
    static Twist create(const std::array<double, 3>& linear, const std::array<double, 3>& angular);

    TAVIK_RECORD(Twist)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(linear), TAVIK_FIELD(angular), TAVIK_FIELD(timestamp_ns)};
    }
};

// Same layout as Twist: angular at 24, stamp at 48.
struct Accel {
    double linear[3]{};
    double angular[3]{};
    uint64_t timestamp_ns{};

    // Copies of both vectors, stamped with the current time.
    static Accel create(const std::array<double, 3>& linear, const std::array<double, 3>& angular);

    TAVIK_RECORD(Accel)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(linear), TAVIK_FIELD(angular), TAVIK_FIELD(timestamp_ns)};
    }
};

// A translation, then a quaternion as a four-double array; 56 bytes before the stamp.
struct TransformStamped {
    double translation[3]{};
    double rotation[4]{};  // quaternion x, y, z, w
    uint64_t timestamp_ns{};

    // Copies of both, stamped with the current time; the rotation is stored
    // as given, without normalising.
    static TransformStamped create(const std::array<double, 3>& translation, const std::array<double, 4>& rotation);

    TAVIK_RECORD(TransformStamped)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(translation), TAVIK_FIELD(rotation), TAVIK_FIELD(timestamp_ns)};
    }
};

// Pose3D is 64 bytes including its own timestamp_ns, so this record carries two stamps,
// pose.timestamp_ns and its own.
struct PoseStamped {
    Pose3D pose{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(PoseStamped)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(pose), TAVIK_FIELD(frame_id), TAVIK_FIELD(timestamp_ns)};
    }
};

struct PoseWithCovariance {
    Pose3D pose{};
    // 36 doubles, 288 bytes: row i, column j sits at index 6 * i + j; for example row 1, column 2
    // is index 8.
    double covariance[36]{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(PoseWithCovariance)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(pose), TAVIK_FIELD(covariance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct TwistWithCovariance {
    // Twist is 56 bytes, so covariance starts at 56 here against 64 in PoseWithCovariance.
    Twist twist{};
    double covariance[36]{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(TwistWithCovariance)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(twist), TAVIK_FIELD(covariance), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

struct AccelStamped {
    // Accel is 56 bytes including its stamp, so frame_id starts at 56.
    Accel accel{};
    uint8_t frame_id[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(AccelStamped)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(accel), TAVIK_FIELD(frame_id), TAVIK_FIELD(timestamp_ns)};
    }
};

// These pin each layout; a reordered or resized member fails to compile.
static_assert(offsetof(Vector3, z) == 16);
static_assert(offsetof(Point3, z) == 16);
static_assert(offsetof(Quaternion, w) == 24);
// Three doubles, then the stamp at 24, for 32 bytes in all.
static_assert(offsetof(Pose2D, theta) == 16 && offsetof(Pose2D, timestamp_ns) == 24);
static_assert(offsetof(Pose3D, orientation) == 24 && offsetof(Pose3D, timestamp_ns) == 56);
static_assert(offsetof(Twist, angular) == 24 && offsetof(Twist, timestamp_ns) == 48);
static_assert(offsetof(Accel, angular) == 24 && offsetof(Accel, timestamp_ns) == 48);
static_assert(offsetof(TransformStamped, rotation) == 24 && offsetof(TransformStamped, timestamp_ns) == 56);
static_assert(offsetof(PoseStamped, frame_id) == 64 && offsetof(PoseStamped, timestamp_ns) == 96);
// 64 + 36 * 8 = 352 for frame_id, then plus 32 gives 384 for the stamp.
static_assert(offsetof(PoseWithCovariance, covariance) == 64 && offsetof(PoseWithCovariance, frame_id) == 352 &&
              offsetof(PoseWithCovariance, timestamp_ns) == 384);
// 56 + 288 = 344 for frame_id, then 376 for the stamp.
static_assert(offsetof(TwistWithCovariance, covariance) == 56 && offsetof(TwistWithCovariance, frame_id) == 344 &&
              offsetof(TwistWithCovariance, timestamp_ns) == 376);
static_assert(offsetof(AccelStamped, frame_id) == 56 && offsetof(AccelStamped, timestamp_ns) == 88);

}  // namespace tavik::msg
