/*
 * Defines the record operations for the twelve geometry records, plus three factories. Each
 * factory copies std::array inputs into the record's plain arrays and stamps it with stamp_now;
 * every other member stays zero from value-initialisation.
 */
#include "messages/geometry.hpp"

#include <algorithm>

#include "messages/stamp.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(Vector3)
TAVIK_DEFINE_RECORD_OPS(Point3)
TAVIK_DEFINE_RECORD_OPS(Quaternion)
TAVIK_DEFINE_RECORD_OPS(Pose2D)
TAVIK_DEFINE_RECORD_OPS(Pose3D)
TAVIK_DEFINE_RECORD_OPS(Twist)
TAVIK_DEFINE_RECORD_OPS(Accel)
TAVIK_DEFINE_RECORD_OPS(TransformStamped)
TAVIK_DEFINE_RECORD_OPS(PoseStamped)
TAVIK_DEFINE_RECORD_OPS(PoseWithCovariance)
TAVIK_DEFINE_RECORD_OPS(TwistWithCovariance)
TAVIK_DEFINE_RECORD_OPS(AccelStamped)

Twist Twist::create(const std::array<double, 3>& linear, const std::array<double, 3>& angular) {
    Twist t{};
    // The std::array sizes match the C arrays (3 here, 4 for rotation below), so std::copy writes
    // every element and no more.
    std::copy(linear.begin(), linear.end(), t.linear);
    std::copy(angular.begin(), angular.end(), t.angular);
    t.timestamp_ns = stamp_now();
    return t;
}

Accel Accel::create(const std::array<double, 3>& linear, const std::array<double, 3>& angular) {
    Accel a{};
    std::copy(linear.begin(), linear.end(), a.linear);
    std::copy(angular.begin(), angular.end(), a.angular);
    a.timestamp_ns = stamp_now();
    return a;
}

TransformStamped TransformStamped::create(const std::array<double, 3>& translation,
                                          const std::array<double, 4>& rotation) {
    TransformStamped t{};
    std::copy(translation.begin(), translation.end(), t.translation);
    std::copy(rotation.begin(), rotation.end(), t.rotation);
    t.timestamp_ns = stamp_now();
    return t;
}

}  // namespace tavik::msg
