// The named facade: registration, lookups latest and in time, waits,
// staleness, failure explanations, frame records and the tree, YAML and DOT
// exports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tf/transform_frame.hpp"
#include "tf_fixture.hpp"

namespace tavik::tf {
namespace {

using namespace std::chrono_literals;
using test::error_text;
using test::expect_near;
using test::translation;
using test::yaw;

// world (static) <- base <- camera; world <- lidar (no data)
struct RobotTree {
    // Ids follow registration order: world 0, base 1, camera 2, lidar 3. The later tests rely on
    // these ids in their error texts.
    TransformFrame tree = TransformFrame::small();
    RobotTree() {
        EXPECT_TRUE(tree.register_static_frame("world", Transform::identity()).ok());
        EXPECT_TRUE(tree.register_frame("base", "world").ok());
        EXPECT_TRUE(tree.register_frame("camera", "base").ok());
        EXPECT_TRUE(tree.register_frame("lidar", "world").ok());
        // Base has two entries, x = 1 at 100 and x = 3 at 200, both turned a quarter turn about z.
        // Lidar never gets data.
        EXPECT_TRUE(tree.update_transform("base", yaw(M_PI / 2, 1, 0, 0), 100).ok());
        EXPECT_TRUE(tree.update_transform("base", yaw(M_PI / 2, 3, 0, 0), 200).ok());
        EXPECT_TRUE(tree.update_transform("camera", translation(0, 0, 1), 150).ok());
    }
};

TEST(TransformFrame, LookupsLatestAndInTime) {
    RobotTree r;
    // The yaw is about z, so camera's (0,0,1) offset is not turned. Composed with base's newest x
    // = 3, that gives (3,0,1) in world.
    const Transform camera_in_world = yaw(M_PI / 2, 3, 0, 1);
    expect_near(r.tree.tf("camera", "world").value(), camera_in_world);
    expect_near(r.tree.tf("world", "camera").value(), camera_in_world.inverse());
    // At 150, halfway between 100 and 200, base's x is interpolated from 1 and 3 to 2.
    expect_near(r.tree.tf_at("camera", "world", 150).value(), yaw(M_PI / 2, 2, 0, 1));
    // tf_at clamps where the strict form refuses.
    expect_near(r.tree.tf_at("camera", "world", 10).value(), yaw(M_PI / 2, 1, 0, 1));
    // Strict lookup at 10 is outside base's range [100..200], so it fails with an extrapolation
    // error naming base by id 1.
    EXPECT_EQ(error_text(r.tree.tf_at_strict("base", "world", 10)),
              "Transform error: Extrapolation on frame '1': requested 10ns, buffer range [100ns..200ns] (frame 1 is "
              "'base')");
    // A tolerance of 90 is exactly enough: 100 - 10 = 90, so 10 is close enough to the oldest
    // entry.
    EXPECT_TRUE(r.tree.tf_at_with_tolerance("base", "world", 10, 90).ok());
    // Ids 2 and 0 are camera and world. Id 3 is lidar, which has no data, so its lookup gives no
    // value.
    expect_near(*r.tree.tf_by_id(2, 0), camera_in_world);
    EXPECT_FALSE(r.tree.tf_by_id(3, 0).has_value());
    // The same frame is the identity, with or without data.
    EXPECT_EQ(r.tree.tf("lidar", "lidar").value(), Transform::identity());
}

// One failing lookup. text is what the latest and clamped lookups report, and by_id, when set, is
// spliced into the text of the lookups at a given time.
struct FailureCase {
    const char* what;
    std::string source, target;
    std::string text;
    std::string by_id = {};  // what a lookup at a time says first, naming the frames by id
};

// Map (id 4) and odom (id 5) form a second tree. Gripper (id 6) hangs under lidar, which has no
// data.
TEST(TransformFrame, FailureTexts) {
    RobotTree r;
    ASSERT_TRUE(r.tree.register_frame("map").ok());
    ASSERT_TRUE(r.tree.register_frame("odom", "map").ok());
    ASSERT_TRUE(r.tree.register_frame("gripper", "lidar").ok());
    const std::string none = "Communication error: Communication serialization failed: ";
    const std::vector<FailureCase> cases = {
        {"missing source first", "ghost", "phantom", "Not found: Frame 'ghost' not found"},
        {"missing target", "camera", "phantom", "Not found: Frame 'phantom' not found"},
        {"disconnected trees", "camera", "odom",
         none + "Frames 'camera' and 'odom' are in disconnected trees (root 'world' vs root 'map'). Chain: camera "
                "\u2192 ... \u2192 world, odom \u2192 ... \u2192 map",
         "No transform path between frame 2 and frame 5"},
        {"frames without data", "gripper", "camera",
         none + "No transform path between 'gripper' and 'camera':\n  'gripper': no transform data published\n  "
                "'lidar': no transform data published",
         "Failed to compose transform chain between frame 6 and frame 2"},
    };
    // A lookup at a time, strict or within a tolerance, first names the
    // frames by id, then as the others do.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(r.tree.tf(c.source, c.target)), c.text);
        EXPECT_EQ(error_text(r.tree.tf_at(c.source, c.target, 0)), c.text);
        // Builds the at-a-time text: the prefix, then by_id and ": ", then the rest of text. Cases
        // with an empty by_id expect text unchanged.
        const std::string at_a_time = c.by_id.empty() ? c.text : none + c.by_id + ": " + c.text.substr(none.size());
        EXPECT_EQ(error_text(r.tree.tf_at_strict(c.source, c.target, 150)), at_a_time);
        EXPECT_EQ(error_text(r.tree.tf_at_with_tolerance(c.source, c.target, 150, 5)), at_a_time);
        // Every case fails here too: two missing frames, a second tree, and a chain whose frames
        // have no data.
        EXPECT_FALSE(r.tree.can_transform_at(c.source, c.target, 150));
    }
    // frame_chain only reports that there is no path, without the roots and chains that the
    // lookups add.
    EXPECT_EQ(error_text(r.tree.frame_chain("camera", "odom")),
              none + "No transform path between 'camera' and 'odom'");
}

// Ids in the new tree follow registration order: root 0, mid 1, a 2, b 3, c 4. Only c has data.
TEST(TransformFrame, DiagnosisTexts) {
    RobotTree r;
    // Only the frames below the two paths' common ancestor break a lookup:
    // each of them without data is named once, the shared ancestors not.
    auto tree = TransformFrame::small();
    ASSERT_TRUE(tree.register_frame("root").ok());
    ASSERT_TRUE(tree.register_frame("mid", "root").ok());
    ASSERT_TRUE(tree.register_frame("a", "mid").ok());
    ASSERT_TRUE(tree.register_frame("b", "mid").ok());
    ASSERT_TRUE(tree.register_frame("c", "b").ok());
    ASSERT_TRUE(tree.update_transform("c", translation(1, 0, 0), 10).ok());
    // A and b meet at mid, and both lack data, so both are named. Mid is a shared ancestor and is
    // not named.
    EXPECT_EQ(tree.diagnose_chain_failure_named("a", 2, "b", 3),
              "No transform path between 'a' and 'b':\n  'a': no transform data published\n  'b': no transform data "
              "published");
    // C has data, so of the frames below mid only b is named. Swapping source and target below
    // names the same frame.
    EXPECT_EQ(tree.diagnose_chain_failure_named("c", 4, "mid", 1),
              "No transform path between 'c' and 'mid':\n  'b': no transform data published");
    EXPECT_EQ(tree.diagnose_chain_failure_named("mid", 1, "c", 4),
              "No transform path between 'mid' and 'c':\n  'b': no transform data published");
    // A target of NO_FRAME, or the out-of-range id 5000 as source, is reported as a frame that is
    // not initialized, under the name given.
    EXPECT_EQ(r.tree.diagnose_chain_failure_named("camera", 2, "x", NO_FRAME), "Frame 'x' is not initialized");
    EXPECT_EQ(r.tree.diagnose_chain_failure_named("x", 5000, "camera", 2), "Frame 'x' is not initialized");
    // Camera and base are connected and both have data, so no frame can be blamed. The text falls
    // back to the shared root and a possible concurrent change.
    EXPECT_EQ(r.tree.diagnose_chain_failure_named("camera", 2, "base", 1),
              "No transform path between 'camera' and 'base' (both share root 'world', topology may have changed "
              "concurrently)");
    // An id without a name is written as #id.
    r.tree.core().init_dynamic(40, 1);
    EXPECT_EQ(r.tree.diagnose_chain_failure_named("x", 40, "camera", 2),
              "No transform path between 'x' and 'camera':\n  '#40': no transform data published");
}

TEST(TransformFrame, StructureQueries) {
    RobotTree r;
    EXPECT_EQ(r.tree.frame_count(), 4u);
    EXPECT_EQ(r.tree.parent("camera"), "base");
    EXPECT_FALSE(r.tree.parent("world").has_value());
    EXPECT_FALSE(r.tree.parent("ghost").has_value());
    EXPECT_EQ(r.tree.children("world"), (std::vector<std::string>{"base", "lidar"}));
    EXPECT_TRUE(r.tree.children("ghost").empty());
    // The chain climbs from camera to world, then descends to lidar.
    EXPECT_EQ(r.tree.frame_chain("camera", "lidar").value(),
              (std::vector<std::string>{"camera", "base", "world", "lidar"}));
    EXPECT_EQ(r.tree.frame_chain("camera", "camera").value(), std::vector<std::string>{"camera"});
    EXPECT_EQ(r.tree.frame_id("camera"), 2u);
    EXPECT_EQ(r.tree.frame_name(2), "camera");
    EXPECT_FALSE(r.tree.frame_name(NO_FRAME).has_value());
    EXPECT_TRUE(r.tree.can_transform("lidar", "camera"));  // data does not matter
    EXPECT_FALSE(r.tree.can_transform("lidar", "ghost"));
    // A tolerance of UINT64_MAX admits time 0 although base's oldest entry is at 100.
    EXPECT_TRUE(r.tree.can_transform_at_with_tolerance("base", "world", 0, UINT64_MAX));
    EXPECT_TRUE(r.tree.validate().ok());
}

TEST(TransformFrame, StaticFramesAndRefusedTransforms) {
    auto tree = TransformFrame::small();
    Transform zero = Transform::identity();
    // An all-zero quaternion, which register_static_frame refuses.
    zero.rotation = {0, 0, 0, 0};
    EXPECT_EQ(error_text(tree.register_static_frame("bad", zero)),
              "Invalid input: Transform: rotation is zero quaternion [0,0,0,0]");
    // A refused transform leaves no frame behind.
    EXPECT_FALSE(tree.has_frame("bad"));
    EXPECT_EQ(tree.frame_count(), 0u);
    // The refused call left nothing behind, so the same name registers now.
    ASSERT_TRUE(tree.register_static_frame("bad", translation(1)).ok());

    ASSERT_TRUE(tree.register_frame("arm", "bad").ok());
    ASSERT_TRUE(tree.update_transform("arm", translation(2), 5).ok());
    // set_static_transform works on a dynamic frame too: its newest entry
    // becomes entry 0 at timestamp 0.
    ASSERT_TRUE(tree.set_static_transform("arm", translation(7)).ok());
    // The value reflects translation(7) from set_static_transform, not the earlier 2 written at 5.
    EXPECT_DOUBLE_EQ(tree.tf("arm", "bad")->translation[0], 7);
    EXPECT_EQ(error_text(tree.set_static_transform("ghost", translation(0))), "Not found: Frame 'ghost' not found");
    // The bound in the message is 1024, not the small preset's 256 frames; 1024 is the physical
    // capacity that the registry test reports for this preset.
    EXPECT_EQ(error_text(tree.update_transform_by_id(5000, translation(0), 1)),
              "Invalid input: Frame ID 5000 out of range (max 1024)");
}

TEST(TransformFrame, StalenessTable) {
    RobotTree r;
    const uint64_t now = timestamp_now().value();
    // Camera's newest entry is made 5 s old, and "future" is stamped 60 s ahead of now.
    ASSERT_TRUE(r.tree.update_transform("camera", translation(0), now - 5'000'000'000ull).ok());
    ASSERT_TRUE(r.tree.register_frame("future").ok());
    ASSERT_TRUE(r.tree.update_transform("future", translation(0), now + 60'000'000'000ull).ok());
    // One frame's expected staleness: stale_1s is the answer for a 1 s limit, and has_age says
    // whether an age exists at all. age_at_least is a lower bound on that age, when known.
    struct Case {
        const char* name;
        bool stale_1s;
        std::optional<uint64_t> age_at_least;
        bool has_age;
    };
    const std::vector<Case> cases = {
        {"ghost", true, std::nullopt, false},
        {"lidar", true, std::nullopt, false},  // dynamic without data
        {"world", false, 0, true},             // static
        {"camera", true, 5'000'000'000ull, true},
        {"future", false, 0, true},  // newest in the future counts as age 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unknown frames and dynamic frames without data count as stale. A static frame never
        // does.
        EXPECT_EQ(r.tree.is_stale_now(c.name, 1'000'000'000).value(), c.stale_1s);
        auto age = r.tree.time_since_last_update_now(c.name).value();
        EXPECT_EQ(age.has_value(), c.has_age);
        if (c.has_age && c.age_at_least) {
            EXPECT_GE(*age, *c.age_at_least);
        }
    }
    EXPECT_EQ(r.tree.time_since_last_update_now("world").value(), 0u);
    // Camera is about 5 s old, which is under the 60 s limit, so it is not stale.
    EXPECT_FALSE(r.tree.is_stale_now("camera", 60'000'000'000).value());
}

TEST(TransformFrame, WaitForTransform) {
    auto tree = TransformFrame::small();
    ASSERT_TRUE(tree.register_frame("world").ok());
    ASSERT_TRUE(tree.register_frame("base", "world").ok());
    // Zero timeout without a transform: the timeout error at once.
    const auto t0 = std::chrono::steady_clock::now();
    // The message reports both the timeout and the deadline, here 0ns.
    EXPECT_EQ(error_text(tree.wait_for_transform("base", "world", 0ns)),
              "Timeout: Timeout waiting for 'transform 'base' -> 'world'' after 0ns (deadline: 0ns)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no wait at all; generous for a loaded machine
    EXPECT_EQ(error_text(tree.wait_for_transform("base", "world", -1ns)),
              "Invalid input: wait_for_transform timeout must not be negative (got -1ns)");
    // An unknown frame is not refused; the wait times out as if its transform were still to come.
    EXPECT_EQ(error_text(tree.wait_for_transform("ghost", "world", 1ms)),
              "Timeout: Timeout waiting for 'transform 'ghost' -> 'world'' after 1ms (deadline: 1ms)");
    // Adding the largest duration to the current instant overflows, and the wait reports that
    // instead of waiting.
    auto huge = tree.wait_for_transform("base", "world", std::chrono::nanoseconds::max());
    EXPECT_NE(error_text(huge).find("overflow when adding duration to instant"), std::string::npos);

    // A waiter wakes right after an update from another thread.
    std::chrono::steady_clock::time_point updated;
    // The writer sleeps 10 ms first, so the main thread is most likely already waiting when the
    // update lands.
    std::thread writer([&] {
        std::this_thread::sleep_for(10ms);
        updated = std::chrono::steady_clock::now();
        ASSERT_TRUE(tree.update_transform("base", translation(4), 1).ok());
    });
    auto got = tree.wait_for_transform("base", "world", 30s);
    const auto woke = std::chrono::steady_clock::now();
    writer.join();
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_DOUBLE_EQ(got->translation[0], 4);
    // Far below the 30 s deadline: within a few ms on an idle machine, and
    // wide enough for a loaded one to run the woken thread late.
    EXPECT_LT(woke - updated, 10s);
    // Available already: returns at once.
    EXPECT_TRUE(tree.wait_for_transform("base", "world", 0ns).ok());
}

TEST(TransformFrame, WaitSeesTransformsThatNeedNoWakeUp) {
    // A registration wakes nobody; the last attempt after the deadline finds
    // it. A round is conclusive only when the registration was done before
    // the deadline: a starved machine gets longer rounds instead of a failure.
    using Clock = std::chrono::steady_clock;
    // Timeouts double from 50 ms up to 3200 ms, at most seven rounds. The loop stops at the first
    // round in which the registration finished before the deadline.
    bool concluded = false;
    for (auto timeout = 50ms; !concluded && timeout <= 3200ms; timeout *= 2) {
        auto tree = TransformFrame::small();
        ASSERT_TRUE(tree.register_frame("world").ok());
        Clock::time_point registered;
        std::thread later([&] {
            std::this_thread::sleep_for(5ms);
            // register_static_frame wakes no waiter, so only a later attempt inside the wait can
            // find this frame.
            ASSERT_TRUE(tree.register_static_frame("fixed", translation(1), "world").ok());
            registered = Clock::now();
        });
        const auto called = Clock::now();
        auto got = tree.wait_for_transform("fixed", "world", timeout);
        later.join();
        // Measured against the deadline the wait was given: a registration that ended later proves
        // nothing about the wait.
        concluded = registered < called + timeout;
        if (concluded) {
            EXPECT_TRUE(got.ok()) << error_text(got);
        }
    }
    EXPECT_TRUE(concluded) << "the registration never finished before a deadline";
}

TEST(TransformFrame, WaitAsksBetweenSlicesWhetherToGoOn) {
    auto tree = TransformFrame::small();
    ASSERT_TRUE(tree.register_frame("world").ok());
    // Asked after each slice: the third answer ends a wait of an hour.
    int asked = 0;
    // The predicate is asked after each 1 ms slice. It answers true twice and false on the third
    // call, which ends the wait with an interruption error.
    auto stopped = tree.wait_for_transform("ghost", "world", 3600s, [&] { return ++asked < 3; }, 1ms);
    EXPECT_TRUE(error_text(stopped).starts_with("Internal error: transform wait interrupted")) << error_text(stopped);
    EXPECT_EQ(asked, 3);
    // Answers that go on leave the wait to its transform.
    ASSERT_TRUE(tree.register_frame("base", "world").ok());
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(tree.update_transform("base", translation(2), 1).ok());
    });
    // A predicate that always goes on leaves the wait to end on the update, 20 ms in.
    auto got = tree.wait_for_transform("base", "world", 3600s, [] { return true; }, 1ms);
    writer.join();
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_DOUBLE_EQ(got->translation[0], 2);
}

TEST(TransformFrame, FrameInfoAndStats) {
    RobotTree r;
    auto empty = TransformFrame::small();
    EXPECT_TRUE(empty.frame_info_all().empty());
    // The empty tree reports the small preset's 256 frames and history of 32 beside its zero
    // counts.
    EXPECT_EQ(empty.stats(), (FrameStats{0, 0, 0, 256, 32, 0, 0}));

    const auto base = r.tree.frame_info("base");
    ASSERT_TRUE(base.has_value());
    // Base's time range is [100, 200], the stamps of its two entries. Lidar, without data, has no
    // range.
    EXPECT_EQ(*base, (FrameInfo{"base", 1, "world", false, 1, 1, std::pair<uint64_t, uint64_t>{100, 200}}));
    EXPECT_EQ(*r.tree.frame_info("world"), (FrameInfo{"world", 0, std::nullopt, true, 2, 0, std::nullopt}));
    EXPECT_FALSE(r.tree.frame_info("lidar")->time_range.has_value());
    EXPECT_FALSE(r.tree.frame_info("ghost").has_value());
    EXPECT_EQ(r.tree.frame_info_all().size(), 4u);
    // Four frames, of which 1 static (world) and 3 dynamic.
    EXPECT_EQ(r.tree.stats(), (FrameStats{4, 1, 3, 256, 32, 2, 1}));

    // A single entry at timestamp 0 has no time range.
    ASSERT_TRUE(r.tree.update_transform("lidar", translation(1), 0).ok());
    // One entry at timestamp 0 still gives no time range, as if there were no data.
    EXPECT_FALSE(r.tree.frame_info("lidar")->time_range.has_value());
}

TEST(TransformFrame, Exports) {
    auto tree = TransformFrame::small();
    // With no frames, each export is only its header, and the DOT output is an empty graph.
    EXPECT_EQ(tree.format_tree(), "TransformFrame Tree:\n");
    EXPECT_EQ(tree.frames_as_yaml(), "# TransformFrame tree export\n");
    EXPECT_EQ(tree.frames_as_dot(),
              "digraph transform_frame {\n  rankdir=TB;\n  node [shape=box, fontname=\"monospace\"];\n\n}\n");

    ASSERT_TRUE(tree.register_static_frame("world", Transform::identity()).ok());
    ASSERT_TRUE(tree.register_frame("base", "world").ok());
    ASSERT_TRUE(tree.update_transform("base", translation(3, 4, 0), 100).ok());
    // Base's newest translation, 0.0004 m, rounds to 0.000 in the DOT edge label. The older 5 m
    // entry is not used.
    ASSERT_TRUE(tree.update_transform("base", translation(0.0004, 0, 0), 200).ok());
    ASSERT_TRUE(tree.register_frame("camera", "base").ok());
    ASSERT_TRUE(tree.register_frame("imu", "base").ok());
    // Imu's single entry at 0 prints as t=0ns and a [0ns, 0ns] buffer range. Camera without data
    // prints "no data" or "never".
    ASSERT_TRUE(tree.update_transform("imu", translation(0), 0).ok());
    ASSERT_TRUE(tree.register_frame("flange", "camera").ok());

    EXPECT_EQ(tree.format_tree(),
              "TransformFrame Tree:\n"
              "world [S] (static)\n"
              "\u2514\u2500\u2500 base [D] (t=200ns)\n"
              "    \u251c\u2500\u2500 camera [D] (no data)\n"
              "    \u2502   \u2514\u2500\u2500 flange [D] (no data)\n"
              "    \u2514\u2500\u2500 imu [D] (t=0ns)\n");

    // YAML and DOT list frames in registry order; compare per frame.
    const std::string yaml = tree.frames_as_yaml();
    // rfind at position 0 returns 0 only when the text starts with the header.
    EXPECT_EQ(yaml.rfind("# TransformFrame tree export\n", 0), 0u);
    for (const char* block : {"world:\n  parent: (root)\n  type: static\n  last_update: static\n  buffer_range: [0, inf]\n",
                              "base:\n  parent: world\n  type: dynamic\n  last_update: 200ns\n  buffer_range: [100ns, 200ns]\n",
                              "camera:\n  parent: base\n  type: dynamic\n  last_update: never\n  buffer_range: []\n",
                              "imu:\n  parent: base\n  type: dynamic\n  last_update: 0ns\n  buffer_range: [0ns, 0ns]\n"})
        EXPECT_NE(yaml.find(block), std::string::npos) << block << "\nin\n" << yaml;

    const std::string dot = tree.frames_as_dot();
    EXPECT_EQ(dot.rfind("digraph transform_frame {\n  rankdir=TB;\n  node [shape=box, fontname=\"monospace\"];\n\n", 0), 0u);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
    // An edge from a frame without data, as base to camera, has no length label.
    for (const char* line : {"  \"world\" [label=\"world\\nstatic\", shape=doubleoctagon];\n",
                             "  \"base\" [label=\"base\\nt=[100..200]ns\", shape=box];\n  \"world\" -> \"base\" [label=\"0.000m\"];\n",
                             "  \"camera\" [label=\"camera\\nno data\", shape=box];\n  \"base\" -> \"camera\";\n",
                             "  \"base\" -> \"imu\" [label=\"0.000m\"];\n"})
        EXPECT_NE(dot.find(line), std::string::npos) << line << "\nin\n" << dot;
}

TEST(TransformFrame, DotEdgeLengthRoundsToEven) {
    auto tree = TransformFrame::small();
    ASSERT_TRUE(tree.register_frame("a").ok());
    ASSERT_TRUE(tree.register_frame("b", "a").ok());
    ASSERT_TRUE(tree.update_transform("b", translation(3, 4, 0), 1).ok());
    EXPECT_NE(tree.frames_as_dot().find("\"a\" -> \"b\" [label=\"5.000m\"];"), std::string::npos);
    // 0.0625 lies exactly halfway between 0.062 and 0.063, and the label takes the even digit.
    ASSERT_TRUE(tree.update_transform("b", translation(0.0625), 2).ok());  // 0.0625 -> 0.062 (ties to even)
    EXPECT_NE(tree.frames_as_dot().find("[label=\"0.062m\"]"), std::string::npos);
}

TEST(TransformFrame, DeepTree) {
    // 3000 frames with a history of one entry each. Registering them raises the capacity warning,
    // captured so it stays off the test output.
    auto tree = TransformFrame::with_config(TransformFrameConfig::with_limits(3000, 1)).value();
    testing::internal::CaptureStderr();  // the capacity warning
    ASSERT_TRUE(tree.register_frame("f0").ok());
    std::string prev = "f0";
    for (int i = 1; i < 3000; ++i) {
        std::string name = test::numbered("f", size_t(i));
        ASSERT_TRUE(tree.register_frame(name, prev).ok());
        prev = std::move(name);
    }
    testing::internal::GetCapturedStderr();
    // Each line of the tree is indented by its depth, so 3000 nested lines give more than 3000 *
    // 3000 characters.
    EXPECT_GT(tree.format_tree().size(), 3000u * 3000u);
    // A single chain of 3000 frames has depth 2999 and a chain of 3000 names from the deepest
    // frame to the root.
    EXPECT_EQ(tree.stats().tree_depth, 2999u);
    EXPECT_EQ(tree.frame_chain("f2999", "f0")->size(), 3000u);
}

TEST(TransformFrame, ConfigurationsRefused) {
    // The third field is history_len; zero is refused with its own message.
    auto r = TransformFrame::with_config(TransformFrameConfig{16, 8, 0, 64, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Invalid input: TransformFrameConfig history_len must be at least 1 (got 0)");
}

}  // namespace
}  // namespace tavik::tf
