// Table rows that several message classes share: the seven components of a
// nested 3D pose, the six of a nested twist or accel, and the join that puts
// shared rows and a class's own rows into one table.
//
//   constexpr auto kParams = rows(pose3d_params(offsetof(PoseStamped, pose)),
//                                 std::array<Param, 1>{{{"frame_id", text(32), offsetof(PoseStamped, frame_id)}}});
#pragma once

#include <array>
#include <cstddef>

#include "messages/geometry.hpp"
#include "python/kit/msg_class.hpp"

namespace tavik::py {

// The parts' rows, in order, as one table.
template <class T, std::size_t... N>
constexpr std::array<T, (N + ...)> rows(const std::array<T, N>&... parts) {
    std::array<T, (N + ...)> out{};
    std::size_t i = 0;
    ((
         [&] {
             for (const T& row : parts) out[i++] = row;
         }()),
     ...);
    return out;
}

// Parameters x, y, z, qx, qy, qz, qw over the Pose3D at `pose` in the record.
constexpr std::array<Param, 7> pose3d_params(std::size_t pose) {
    const std::size_t pos = pose + offsetof(msg::Pose3D, position);
    const std::size_t ori = pose + offsetof(msg::Pose3D, orientation);
    return {{
        {"x", f64(), pos + offsetof(msg::Point3, x)},
        {"y", f64(), pos + offsetof(msg::Point3, y)},
        {"z", f64(), pos + offsetof(msg::Point3, z)},
        {"qx", f64(), ori + offsetof(msg::Quaternion, x)},
        {"qy", f64(), ori + offsetof(msg::Quaternion, y)},
        {"qz", f64(), ori + offsetof(msg::Quaternion, z)},
        {"qw", f64(), ori + offsetof(msg::Quaternion, w)},
    }};
}

// Properties x, y, z, qx, qy, qz, qw over the Pose3D at `pose` in the record.
constexpr std::array<Field, 7> pose3d_fields(std::size_t pose) {
    const std::size_t pos = pose + offsetof(msg::Pose3D, position);
    const std::size_t ori = pose + offsetof(msg::Pose3D, orientation);
    return {{
        {"x", f64(), pos + offsetof(msg::Point3, x), Access::ReadWrite, "v", "X position (metres)"},
        {"y", f64(), pos + offsetof(msg::Point3, y), Access::ReadWrite, "v", "Y position (metres)"},
        {"z", f64(), pos + offsetof(msg::Point3, z), Access::ReadWrite, "v", "Z position (metres)"},
        {"qx", f64(), ori + offsetof(msg::Quaternion, x), Access::ReadWrite, "v", "Orientation x"},
        {"qy", f64(), ori + offsetof(msg::Quaternion, y), Access::ReadWrite, "v", "Orientation y"},
        {"qz", f64(), ori + offsetof(msg::Quaternion, z), Access::ReadWrite, "v", "Orientation z"},
        {"qw", f64(), ori + offsetof(msg::Quaternion, w), Access::ReadWrite, "v", "Orientation w (scalar)"},
    }};
}

// Parameters linear_x ... angular_z over the Twist (or the Accel, which has
// the same layout) at `motion` in the record.
constexpr std::array<Param, 6> motion_params(std::size_t motion) {
    static_assert(offsetof(msg::Twist, linear) == offsetof(msg::Accel, linear) &&
                  offsetof(msg::Twist, angular) == offsetof(msg::Accel, angular));
    const std::size_t lin = motion + offsetof(msg::Twist, linear);
    const std::size_t ang = motion + offsetof(msg::Twist, angular);
    return {{
        {"linear_x", f64(), lin + 0 * sizeof(double)},
        {"linear_y", f64(), lin + 1 * sizeof(double)},
        {"linear_z", f64(), lin + 2 * sizeof(double)},
        {"angular_x", f64(), ang + 0 * sizeof(double)},
        {"angular_y", f64(), ang + 1 * sizeof(double)},
        {"angular_z", f64(), ang + 2 * sizeof(double)},
    }};
}

}  // namespace tavik::py
