/*
 * Checks how a topic handle registers as publisher or subscriber in the global topic-node
 * registry. A handle built while its thread has a node context keeps that node name and registers
 * under it from any thread, spending no attempts. A nodeless handle registers under whatever node
 * context is current at the call, but only within a budget of 256 calls shared by register_pub and
 * register_sub. The registry's change counter rises once per new registration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/node_context.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/node_registry.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CmdVel16;

// True if any entry names the topic; order and duplicates are ignored.
bool lists(const std::vector<TopicMetadata>& v, const std::string& topic) {
    return std::any_of(v.begin(), v.end(), [&](const TopicMetadata& m) { return m.topic_name == topic; });
}

TEST(TopicRegistration, HandleCreatedInATickRegistersUnderThatNodeFromAnyThread) {
    std::string name = test::unique_name("reg");
    std::string node = test::unique_name("planner");
    std::optional<Topic<CmdVel16>> t;
    std::thread([&] {
        // The node context is per thread: the handle built next on this worker captures the name,
        // and the worker ends before any registration happens.
        set_node_context(node, 7);
        t.emplace(Topic<CmdVel16>::with_capacity(name, 8).value());
        clear_node_tick();
    }).join();
    ASSERT_EQ(t->node_name(), node);

    auto& registry = global_topic_node_registry();
    uint64_t before = registry.change_counter();
    t->register_pub("CmdVel");  // from this thread, which has no node context
    EXPECT_TRUE(t->publisher_registered());
    EXPECT_TRUE(lists(registry.publishers_for_node(node), name));
    EXPECT_FALSE(lists(registry.subscribers_for_node(node), name));
    t->register_sub("CmdVel");
    EXPECT_TRUE(lists(registry.subscribers_for_node(node), name));
    // One change per new role; the repeated register_pub below leaves the counter alone.
    EXPECT_EQ(registry.change_counter(), before + 2);
    t->register_pub("CmdVel");  // registered: nothing more
    EXPECT_EQ(registry.change_counter(), before + 2);
    EXPECT_EQ(t->registration_attempts(), 0);
}

TEST(TopicRegistration, NodelessHandleStopsAskingAfter256Attempts) {
    std::string name = test::unique_name("nodeless");
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->node_name().has_value());
    for (int i = 0; i < 200; ++i) t->register_pub("CmdVel");
    for (int i = 0; i < 100; ++i) t->register_sub("CmdVel");
    // 300 calls were made, but the counter stops at the 256 cap.
    EXPECT_EQ(t->registration_attempts(), 256);
    EXPECT_FALSE(t->publisher_registered());
    EXPECT_FALSE(t->subscriber_registered());

    // A node context arriving now is no longer asked for.
    std::string node = test::unique_name("late_node");
    set_node_context(node, 1);
    t->register_pub("CmdVel");
    clear_node_tick();
    EXPECT_FALSE(t->publisher_registered());
    EXPECT_TRUE(global_topic_node_registry().publishers_for_node(node).empty());
}

TEST(TopicRegistration, NodelessHandleRegistersUnderTheCurrentNodeWhileAttemptsRemain) {
    std::string name = test::unique_name("borrowed");
    auto t = Topic<CmdVel16>::with_capacity(name, 8);
    ASSERT_TRUE(t.ok());
    t->register_sub("CmdVel");
    EXPECT_EQ(t->registration_attempts(), 1);
    std::string node = test::unique_name("consumer");
    set_node_context(node, 3);
    t->register_sub("CmdVel");
    clear_node_tick();
    EXPECT_TRUE(t->subscriber_registered());
    EXPECT_EQ(global_topic_node_registry().subscribers_for_node(node),
              (std::vector<TopicMetadata>{{name, "CmdVel"}}));
}

}  // namespace
}  // namespace tavik
