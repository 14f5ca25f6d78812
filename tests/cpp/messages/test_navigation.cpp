// Navigation records: whole fixed arrays in the encoding whatever the counts,
// nested time stamps, long texts and the debug text of the large records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {
namespace {

TEST(NavigationEncoding, ArraysAreEncodedWhole) {
    NavPath path{};
    // The size is fixed: even a default path encodes 256 waypoints of 101 bytes, 25856 bytes, plus
    // the trailing fields.
    EXPECT_EQ(encode_to_bytes(path).size(), 25946u);
    path.waypoint_count = 300;  // above 256: carried unchanged
    path.waypoints[255].curvature = 2.5f;
    path.waypoints[255].stop_required = 1;
    write_text(path.algorithm, "a*");
    path.timestamp_ns = 11;
    const auto bytes = encode_to_bytes(path);
    ASSERT_EQ(bytes.size(), 25946u);
    // Waypoint 255 starts at 255 × 101, and stop_required is its last byte, at +100.
    EXPECT_EQ(bytes[255 * 101 + 100], 1);  // stop_required of the last waypoint
    uint16_t count = 0;
    // The count sits right after the waypoint array, at 256 × 101 = 25856.
    std::memcpy(&count, bytes.data() + 25856, 2);
    EXPECT_EQ(count, 300);
    auto back = decode_from_bytes<NavPath>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, path);

    VelocityObstacles obstacles{};
    // 40 exceeds the 32 encoded entries, and it is carried unchanged.
    obstacles.count = 40;
    obstacles.obstacles[31].obstacle_id = 0xABCD;
    obstacles.timestamp_ns = 3;
    const auto ob = encode_to_bytes(obstacles);
    ASSERT_EQ(ob.size(), 1417u);
    uint32_t id = 0;
    std::memcpy(&id, ob.data() + 31 * 44 + 40, 4);  // 44 bytes per obstacle: no padding encoded
    EXPECT_EQ(id, 0xABCDu);
    // 32 × 44 = 1408, so count is the byte after the last obstacle, and 1417 = 1408 + 1 + 8.
    EXPECT_EQ(ob[1408], 40);
    uint64_t stamp = 0;
    std::memcpy(&stamp, ob.data() + 1409, 8);  // the seven padding bytes after count are not encoded
    EXPECT_EQ(stamp, 3u);

    PathPlan plan{};
    plan.waypoint_data[767] = 1.0f;
    plan.waypoint_count = 256;
    // As with the other records, these sizes do not depend on content.
    EXPECT_EQ(encode_to_bytes(plan).size(), 3094u);
    EXPECT_EQ(encode_to_bytes(NavGoal{}).size(), 69u);
    EXPECT_EQ(encode_to_bytes(GoalResult{}).size(), 97u);
}

TEST(NavigationEncoding, WaypointCarriesTwoStamps) {
    Waypoint w{};
    w.pose.timestamp_ns = 5;
    w.velocity.timestamp_ns = 6;
    w.time_from_start = 1.5;
    const auto bytes = encode_to_bytes(w);
    ASSERT_EQ(bytes.size(), 101u);
    uint64_t a = 0, b = 0;
    // The pose's stamp follows its three 8-byte fields. The velocity begins at 32, and its stamp
    // sits 48 bytes into it.
    std::memcpy(&a, bytes.data() + 24, 8);
    std::memcpy(&b, bytes.data() + 32 + 48, 8);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    auto back = decode_from_bytes<Waypoint>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->pose.timestamp_ns, 5u);
    EXPECT_EQ(back->velocity.timestamp_ns, 6u);
}

TEST(NavigationText, FullErrorMessage) {
    GoalResult r{};
    // All 64 bytes are set with no terminator. text_bytes must still return all of them, for the
    // decoded copy as well.
    std::memset(r.error_message, 'e', 64);
    EXPECT_EQ(text_bytes(r.error_message), std::string(64, 'e'));
    auto back = decode_from_bytes<GoalResult>(encode_to_bytes(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(text_bytes(back->error_message), std::string(64, 'e'));
}

TEST(NavigationSummaries, DebugTexts) {
    VelocityObstacle o{};
    o.position[0] = 1;
    o.velocity[1] = -0.5;
    o.radius = 0.25f;
    o.time_horizon = 2;
    o.obstacle_id = 4;
    EXPECT_EQ(log_summary(o),
              "VelocityObstacle { position: [1.0, 0.0], velocity: [0.0, -0.5], radius: 0.25, time_horizon: 2.0, "
              "obstacle_id: 4 }");

    NavGoal g{};
    g.target_pose = Pose2D{1, 2, 0.5, 0};
    g.priority = 3;
    g.goal_id = 8;
    EXPECT_EQ(log_summary(g),
              "NavGoal { target_pose: Pose2D { x: 1.0, y: 2.0, theta: 0.5, timestamp_ns: 0 }, tolerance_position: "
              "0.0, tolerance_angle: 0.0, timeout_seconds: 0.0, priority: 3, goal_id: 8, timestamp_ns: 0 }");

    // Every entry of the large arrays is printed.
    VelocityObstacles all{};
    // Even in a default record with count 0, all 32 entries are printed. The loop counts them by
    // searching the text.
    const std::string text = log_summary(all);
    size_t entries = 0;
    for (size_t at = text.find("VelocityObstacle {"); at != std::string::npos;
         at = text.find("VelocityObstacle {", at + 1))
        ++entries;
    EXPECT_EQ(entries, 32u);
    // On failure, shows the last 60 characters.
    EXPECT_TRUE(text.ends_with("], count: 0, timestamp_ns: 0 }")) << text.substr(text.size() - 60);
}

}  // namespace
}  // namespace tavik::msg
