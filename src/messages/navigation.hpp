// Navigation exchange between planners, controllers and supervisors: goals and
// their feedback, paths as rich waypoints (NavPath) or as compact pose lists
// (PathPlan), and moving obstacles for velocity-obstacle avoidance. Counts
// are not checked against their arrays: bound them before indexing. Padding
// bytes are declared members (pad*_), never encoded or printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/geometry.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

// target_pose is given bytes 0 to 31, as the offset of tolerance_position below shows.
struct NavGoal {
    Pose2D target_pose{};
    double tolerance_position{};  // m
    double tolerance_angle{};     // rad
    double timeout_seconds{};
    uint8_t priority{};
    // priority is one byte at 56; these three bytes bring goal_id to 60, a multiple of its 4-byte
    // alignment.
    uint8_t pad0_[3]{};
    uint32_t goal_id{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(NavGoal)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(target_pose),     TAVIK_FIELD(tolerance_position), TAVIK_FIELD(tolerance_angle),
                          TAVIK_FIELD(timeout_seconds), TAVIK_FIELD(priority),           TAVIK_PAD(pad0_),
                          TAVIK_FIELD(goal_id),         TAVIK_FIELD(timestamp_ns)};
    }
};

struct GoalResult {
    uint32_t goal_id{};
    uint8_t status{};
    // status is one byte at offset 4; these three bytes bring distance_to_goal to 8, its 8-byte
    // boundary.
    uint8_t pad0_[3]{};
    double distance_to_goal{};  // m
    double eta_seconds{};
    float progress{};  // 0 to 1
    uint8_t error_message[64]{};  // text field; empty unless failed
    // error_message spans bytes 28 to 91; four bytes more put timestamp_ns at 96, a multiple of 8.
    uint8_t pad1_[4]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(GoalResult)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(goal_id),       TAVIK_FIELD(status),   TAVIK_PAD(pad0_),
                          TAVIK_FIELD(distance_to_goal), TAVIK_FIELD(eta_seconds), TAVIK_FIELD(progress),
                          TAVIK_FIELD(error_message), TAVIK_PAD(pad1_),      TAVIK_FIELD(timestamp_ns)};
    }
};

// A waypoint has no stamp of its own; its pose and velocity carry theirs.
struct Waypoint {
    Pose2D pose{};
    // velocity starts at 32 and time_from_start at 88, so the Twist is given 56 bytes.
    Twist velocity{};
    double time_from_start{};  // s from the path start
    float curvature{};         // 1/m
    uint8_t stop_required{};   // flag
    // stop_required sits at byte 100; three bytes round the record to 104, a multiple of 8, so
    // every element of NavPath's array starts aligned.
    uint8_t pad0_[3]{};

    TAVIK_RECORD(Waypoint)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(pose),      TAVIK_FIELD(velocity),      TAVIK_FIELD(time_from_start),
                          TAVIK_FIELD(curvature), TAVIK_FIELD(stop_required), TAVIK_PAD(pad0_)};
    }
};

struct NavPath {
    static constexpr size_t kMaxWaypoints = 256;

    // 256 elements of 104 bytes each fill 26624 bytes, which is why waypoint_count sits at offset
    // 26624.
    Waypoint waypoints[kMaxWaypoints]{};
    // A uint16_t can hold up to 65535, far more than the 256 slots, so a received count needs
    // clamping to kMaxWaypoints.
    uint16_t waypoint_count{};
    // Six bytes after the two-byte count bring total_length to 26632.
    uint8_t pad0_[6]{};
    double total_length{};  // m
    double duration_seconds{};
    uint8_t frame_id[32]{};   // text field
    uint8_t algorithm[32]{};  // text field
    uint64_t timestamp_ns{};

    TAVIK_RECORD(NavPath)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(waypoints),    TAVIK_FIELD(waypoint_count),   TAVIK_PAD(pad0_),
                          TAVIK_FIELD(total_length), TAVIK_FIELD(duration_seconds), TAVIK_FIELD(frame_id),
                          TAVIK_FIELD(algorithm),    TAVIK_FIELD(timestamp_ns)};
    }
};

// Up to 256 poses as triples x, y, theta (waypoint i at 3i, 3i+1, 3i+2).
struct PathPlan {
    static constexpr size_t kMaxWaypoints = 256;

    // 768 floats, 3072 bytes, so goal_pose follows at 3072; the last slot, index 767, is theta of
    // waypoint 255.
    float waypoint_data[kMaxWaypoints * 3]{};
    float goal_pose[3]{};  // x, y, theta
    uint16_t waypoint_count{};
    // goal_pose ends at 3084 and the count at 3086; two bytes reach 3088, the 8-byte boundary for
    // timestamp_ns.
    uint8_t pad0_[2]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(PathPlan)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(waypoint_data), TAVIK_FIELD(goal_pose), TAVIK_FIELD(waypoint_count),
                          TAVIK_PAD(pad0_),            TAVIK_FIELD(timestamp_ns)};
    }
};

struct VelocityObstacle {
    double position[2]{};  // m
    double velocity[2]{};  // m/s
    float radius{};        // m
    float time_horizon{};  // s
    uint32_t obstacle_id{};
    // obstacle_id ends at byte 44; four bytes round each element to 48, so 32 elements end at
    // 1536, the offset of count.
    uint8_t pad0_[4]{};

    TAVIK_RECORD(VelocityObstacle)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(position),     TAVIK_FIELD(velocity),    TAVIK_FIELD(radius),
                          TAVIK_FIELD(time_horizon), TAVIK_FIELD(obstacle_id), TAVIK_PAD(pad0_)};
    }
};

struct VelocityObstacles {
    static constexpr size_t kMaxObstacles = 32;

    VelocityObstacle obstacles[kMaxObstacles]{};
    // One byte can hold up to 255 against 32 slots.
    uint8_t count{};
    // count at 1536 plus seven bytes puts timestamp_ns at 1544.
    uint8_t pad0_[7]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(VelocityObstacles)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(obstacles), TAVIK_FIELD(count), TAVIK_PAD(pad0_), TAVIK_FIELD(timestamp_ns)};
    }
};

// Pins each offset at compile time: a member added, resized or reordered fails here instead of
// silently shifting the memory image.
static_assert(offsetof(NavGoal, tolerance_position) == 32 && offsetof(NavGoal, timeout_seconds) == 48 &&
              offsetof(NavGoal, priority) == 56 && offsetof(NavGoal, goal_id) == 60 &&
              offsetof(NavGoal, timestamp_ns) == 64);
static_assert(offsetof(GoalResult, status) == 4 && offsetof(GoalResult, distance_to_goal) == 8 &&
              offsetof(GoalResult, eta_seconds) == 16 && offsetof(GoalResult, progress) == 24 &&
              offsetof(GoalResult, error_message) == 28 && offsetof(GoalResult, timestamp_ns) == 96);
static_assert(offsetof(Waypoint, velocity) == 32 && offsetof(Waypoint, time_from_start) == 88 &&
              offsetof(Waypoint, curvature) == 96 && offsetof(Waypoint, stop_required) == 100);
// frame_id and algorithm are 32 bytes each after duration_seconds at 26640: 26648 + 32 + 32 gives
// 26712 for timestamp_ns.
static_assert(offsetof(NavPath, waypoint_count) == 26624 && offsetof(NavPath, total_length) == 26632 &&
              offsetof(NavPath, duration_seconds) == 26640 && offsetof(NavPath, frame_id) == 26648 &&
              offsetof(NavPath, algorithm) == 26680 && offsetof(NavPath, timestamp_ns) == 26712);
static_assert(offsetof(PathPlan, goal_pose) == 3072 && offsetof(PathPlan, waypoint_count) == 3084 &&
              offsetof(PathPlan, timestamp_ns) == 3088);
static_assert(offsetof(VelocityObstacle, velocity) == 16 && offsetof(VelocityObstacle, radius) == 32 &&
              offsetof(VelocityObstacle, time_horizon) == 36 && offsetof(VelocityObstacle, obstacle_id) == 40);
static_assert(offsetof(VelocityObstacles, count) == 1536 && offsetof(VelocityObstacles, timestamp_ns) == 1544);

}  // namespace tavik::msg
