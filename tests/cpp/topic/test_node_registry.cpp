/*
 * Tests TopicNodeRegistry, which records which node publishes or subscribes to which topic under
 * which type name. change_counter moves only when an association gains a new direction, while
 * registration_count counts every call. That count serves as a mark, so a later query sees only
 * registrations made after it. One test drives all of this from eight threads at once, and one
 * checks that the global registry is a single instance.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "topic/node_registry.hpp"

namespace tavik {
namespace {

TEST(TopicNodeRegistry, PublishThenSubscribeBecomesBoth) {
    TopicNodeRegistry r;
    EXPECT_EQ(r.change_counter(), 0u);
    // Same topic, same node, both directions: two changes, and the pair shows in both the
    // publisher and subscriber lists.
    r.register_with_type("odom", "planner", kDirectionPublisher, "Odometry");
    r.register_with_type("odom", "planner", kDirectionSubscriber, "Odometry");
    EXPECT_EQ(r.change_counter(), 2u);
    std::vector<TopicMetadata> expected = {{"odom", "Odometry"}};
    EXPECT_EQ(r.publishers_for_node("planner"), expected);
    EXPECT_EQ(r.subscribers_for_node("planner"), expected);
    // Both directions again: nothing changes.
    r.register_with_type("odom", "planner", kDirectionPublisher, "Odometry");
    r.register_with_type("odom", "planner", kDirectionSubscriber, "Odometry");
    EXPECT_EQ(r.change_counter(), 2u);
}

TEST(TopicNodeRegistry, RepeatedRegistrationLeavesTheCounter) {
    TopicNodeRegistry r;
    r.register_with_type("scan", "lidar", kDirectionPublisher, "LaserScan");
    // A different type name for an existing association is not a change, so the counter stays at
    // 1.
    r.register_with_type("scan", "lidar", kDirectionPublisher, "SomethingElse");
    EXPECT_EQ(r.change_counter(), 1u);
    // The first type name stays.
    EXPECT_EQ(r.publishers_for_node("lidar"), (std::vector<TopicMetadata>{{"scan", "LaserScan"}}));
    EXPECT_TRUE(r.subscribers_for_node("lidar").empty());
}

TEST(TopicNodeRegistry, QueriesFilterByNodeAndDirection) {
    TopicNodeRegistry r;
    r.register_with_type("cmd_vel", "teleop", kDirectionPublisher, "CmdVel");
    r.register_with_type("cmd_vel", "planner", kDirectionPublisher, "CmdVel");
    r.register_with_type("cmd_vel", "base", kDirectionSubscriber, "CmdVel");
    r.register_with_type("odom", "base", kDirectionPublisher, "Odometry");
    r.register_with_type("odom", "planner", kDirectionSubscriber, "Odometry");
    EXPECT_EQ(r.change_counter(), 5u);

    struct Case {
        const char* node;
        std::vector<TopicMetadata> pubs, subs;
    };
    // "nobody" never registered, so both of its lists must come back empty rather than failing.
    const Case cases[] = {
        {"teleop", {{"cmd_vel", "CmdVel"}}, {}},
        {"planner", {{"cmd_vel", "CmdVel"}}, {{"odom", "Odometry"}}},
        {"base", {{"odom", "Odometry"}}, {{"cmd_vel", "CmdVel"}}},
        {"nobody", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.publishers_for_node(c.node), c.pubs) << c.node;
        EXPECT_EQ(r.subscribers_for_node(c.node), c.subs) << c.node;
    }
}

// A query from a mark answers what was registered after it, repeated
// registrations included: a later program's node using a topic as an earlier
// node of its name did.
TEST(TopicNodeRegistry, QueriesSinceAMarkSeeOnlyLaterRegistrations) {
    TopicNodeRegistry r;
    r.register_with_type("odom", "planner", kDirectionSubscriber, "Odometry");
    r.register_with_type("cmd_vel", "planner", kDirectionPublisher, "CmdVel");
    // The mark is the number of calls so far (2), not the number of changes.
    const uint64_t mark = r.registration_count();
    EXPECT_EQ(mark, 2u);
    EXPECT_TRUE(r.publishers_for_node("planner", mark).empty());
    EXPECT_TRUE(r.subscribers_for_node("planner", mark).empty());

    r.register_with_type("odom", "planner", kDirectionSubscriber, "Odometry");  // again, from a new handle
    r.register_with_type("odom", "planner", kDirectionPublisher, "Odometry");
    EXPECT_EQ(r.registration_count(), 4u);
    EXPECT_EQ(r.change_counter(), 3u);  // only the new direction changed the record
    const std::vector<TopicMetadata> odom = {{"odom", "Odometry"}};
    EXPECT_EQ(r.subscribers_for_node("planner", mark), odom);
    EXPECT_EQ(r.publishers_for_node("planner", mark), odom);
    // With registrations indexed 0 to 3, mark 3 sees only index 3, the odom publisher, so the
    // subscriber list is empty and mark 4 sees nothing.
    EXPECT_EQ(r.publishers_for_node("planner", 3), odom);
    EXPECT_TRUE(r.subscribers_for_node("planner", 3).empty());
    EXPECT_TRUE(r.publishers_for_node("planner", 4).empty());
    // From 0: everything, as before any mark.
    EXPECT_EQ(r.publishers_for_node("planner", 0), (std::vector<TopicMetadata>{{"cmd_vel", "CmdVel"}, {"odom", "Odometry"}}));
}

TEST(TopicNodeRegistry, ConcurrentRegistrationCountsEveryChangeOnce) {
    TopicNodeRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 100; ++i) {
                std::string topic = fmt::format("t{}", i % 10);
                std::string node = fmt::format("n{}", t);
                r.register_with_type(topic, node, i % 2 ? kDirectionSubscriber : kDirectionPublisher, "X");
                (void)r.publishers_for_node(node);
            }
        });
    }
    for (auto& th : threads) th.join();
    // i % 10 and i % 2 share their parity: each node publishes t0, t2, ...,
    // t8 and subscribes t1, ..., t9, one association per (topic, node).
    EXPECT_EQ(r.change_counter(), 8u * 10u);
    for (int t = 0; t < 8; ++t) {
        std::string node = fmt::format("n{}", t);
        EXPECT_EQ(r.publishers_for_node(node).size(), 5u);
        EXPECT_EQ(r.subscribers_for_node(node).size(), 5u);
    }
}

TEST(TopicNodeRegistry, GlobalRegistryIsOne) {
    // Two calls return the same address, so there is one registry for the whole process.
    EXPECT_EQ(&global_topic_node_registry(), &global_topic_node_registry());
}

}  // namespace
}  // namespace tavik
