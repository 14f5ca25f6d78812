// The node table on its own: the per-position marks (registry slots and
// degradation) kept true across reorders and a run's hand-over, the
// duplicate name remembered at admission, and when the dependency graph is
// due for a rebuild.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/run/node_table.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"

namespace tavik {
namespace {

using Slot = std::optional<uint32_t>;

RegisteredNode node(const std::string& name, uint32_t order = 0) {
    RegisteredNode n;
    n.name = std::make_shared<const std::string>(name);
    n.order = order;
    return n;
}

std::vector<std::string> names(const NodeTable& t) {
    std::vector<std::string> out;
    for (const RegisteredNode& n : t) out.push_back(n.node_name());
    return out;
}

std::vector<Slot> slots_of(const NodeTable& t, const SlotMap& map) {
    std::vector<Slot> out;
    for (size_t i = 0; i < t.size(); ++i) out.push_back(t.registry_slot(i, map));
    return out;
}

std::vector<bool> degraded_of(const NodeTable& t) {
    std::vector<bool> out;
    for (size_t i = 0; i < t.size(); ++i) out.push_back(t.maybe_degraded(i));
    return out;
}

// A table as at loop start: "a" (order 2), "b" (order 1), "c" (order 0),
// marked with the slots of the run's registry, "c" degraded.
NodeTable run_table(const SlotMap& run_slots) {
    NodeTable t;
    std::vector<RegisteredNode> main;
    main.push_back(node("a", 2));
    main.push_back(node("b", 1));
    main.push_back(node("c", 0));
    t.keep_for_run(std::move(main));
    t.bind_slots(run_slots);
    t.mark_degraded(2);
    return t;
}

TEST(NodeTable, MarksDescribeTheirPositionsAndFallBackByName) {
    const SlotMap run_slots{{"a", 3}, {"c", 5}};
    NodeTable t = run_table(run_slots);
    // A mark wins over the map it is asked with; "b" had no slot this run.
    const SlotMap other{{"a", 7}, {"b", 8}, {"c", 9}};
    EXPECT_EQ(slots_of(t, other), (std::vector<Slot>{3, std::nullopt, 5}));
    EXPECT_EQ(degraded_of(t), (std::vector<bool>{false, false, true}));
    t.mark_degraded(0);
    t.mark_degraded(17);  // no such position: nothing to mark
    EXPECT_EQ(degraded_of(t), (std::vector<bool>{true, false, true}));
    // Past the table there is no node and no slot.
    EXPECT_EQ(t.registry_slot(3, other), std::nullopt);
}

struct MarksCase {
    const char* operation;
    std::function<void(NodeTable&)> apply;
    std::vector<std::string> names;
    std::vector<Slot> slots;  // asked with {"a": 7, "b": 8, "c": 9, "d": 10}
    std::vector<bool> maybe_degraded;
};

class NodeTableMarks : public testing::TestWithParam<MarksCase> {};

TEST_P(NodeTableMarks, OperationsKeepOrDropTheMarks) {
    const MarksCase& c = GetParam();
    NodeTable t = run_table(SlotMap{{"a", 3}, {"c", 5}});
    c.apply(t);
    EXPECT_EQ(names(t), c.names);
    EXPECT_EQ(slots_of(t, SlotMap{{"a", 7}, {"b", 8}, {"c", 9}, {"d", 10}}), c.slots);
    EXPECT_EQ(degraded_of(t), c.maybe_degraded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeTableMarks,
    testing::Values(
        // Positions change: every node is looked up by name and may be degraded.
        MarksCase{"sort_by_order", [](NodeTable& t) { t.sort_by_order(); }, {"c", "b", "a"}, {9, 8, 7},
                  {true, true, true}},
        MarksCase{"insert_by_order", [](NodeTable& t) { t.insert_by_order(node("d", 1)); }, {"c", "b", "d", "a"},
                  {9, 8, 10, 7}, {true, true, true, true}},
        MarksCase{"take_all and keep_for_run",
                  [](NodeTable& t) {
                      std::vector<RegisteredNode> all = t.take_all();
                      EXPECT_TRUE(t.empty());
                      t.keep_for_run(std::move(all));
                  },
                  {"a", "b", "c"}, {7, 8, 9}, {true, true, true}},
        // Nodes handed back come after the positions kept, which keep their marks.
        MarksCase{"give_back",
                  [](NodeTable& t) {
                      std::vector<RegisteredNode> back;
                      back.push_back(node("d"));
                      t.give_back(std::move(back));
                  },
                  {"a", "b", "c", "d"}, {3, std::nullopt, 5, 10}, {false, false, true, true}},
        MarksCase{"admit", [](NodeTable& t) { t.admit(node("d")); }, {"a", "b", "c", "d"},
                  {3, std::nullopt, 5, 10}, {false, false, true, true}}),
    [](const testing::TestParamInfo<MarksCase>& info) {
        std::string n = info.param.operation;
        for (char& ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

TEST(NodeTable, SortingATableAlreadyInOrderKeepsItsMarks) {
    NodeTable t = run_table(SlotMap{{"a", 3}, {"c", 5}});
    t.sort_by_order();  // c, b, a: positions change, marks dropped
    t.bind_slots(SlotMap{{"a", 3}, {"c", 5}});
    t.mark_degraded(0);
    t.sort_by_order();  // nothing moves
    EXPECT_EQ(names(t), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(slots_of(t, SlotMap{{"a", 7}, {"b", 8}, {"c", 9}}), (std::vector<Slot>{5, std::nullopt, 3}));
    EXPECT_EQ(degraded_of(t), (std::vector<bool>{true, false, false}));
}

TEST(NodeTable, AdmissionRemembersADuplicateName) {
    NodeTable t;
    t.admit(node("cam"));
    t.admit(node("lidar"));
    EXPECT_EQ(t.duplicate_name(), std::nullopt);
    t.admit(node("cam"));
    EXPECT_EQ(t.duplicate_name(), "cam");
    // Both are kept: the run, not the admission, refuses them.
    EXPECT_EQ(names(t), (std::vector<std::string>{"cam", "lidar", "cam"}));
    ASSERT_NE(t.find("lidar"), nullptr);
    EXPECT_EQ(t.find("lidar"), &t[1]);
    EXPECT_EQ(t.find("radar"), nullptr);
}

// Node names are process-wide keys of the registry: each test has its own.
struct GraphTable {
    std::string prefix = test::unique_name("nt");
    NodeTable t;

    std::string full(const std::string& n) const { return prefix + "_" + n; }
    void add(const std::string& n) { t.admit(node(full(n))); }
    void uses(const std::string& n, const std::string& topic, uint8_t direction) {
        global_topic_node_registry().register_with_type(full(topic), full(n), direction, "T");
    }
};

TEST(NodeTable, GraphIsStaleAfterARegistryChangeOrALengthChange) {
    GraphTable g;
    g.add("a");
    EXPECT_EQ(g.t.graph(), nullptr);
    ASSERT_TRUE(g.t.build_graph().ok());
    ASSERT_NE(g.t.graph(), nullptr);
    EXPECT_FALSE(g.t.graph()->from_topics);
    EXPECT_FALSE(g.t.graph_stale());

    g.add("b");  // a graph over one node does not index two
    EXPECT_TRUE(g.t.graph_stale());
    ASSERT_TRUE(g.t.build_graph().ok());
    EXPECT_EQ(g.t.graph()->node_count(), 2u);
    EXPECT_FALSE(g.t.graph_stale());

    g.uses("a", "x", kDirectionPublisher);  // the nodes' first topics
    g.uses("b", "x", kDirectionSubscriber);
    EXPECT_TRUE(g.t.graph_stale());
    ASSERT_TRUE(g.t.build_graph().ok());
    EXPECT_TRUE(g.t.graph()->from_topics);
    EXPECT_FALSE(g.t.graph_stale());
}

TEST(NodeTable, ACycleLeavesNoGraphUntilTheRegistryChanges) {
    GraphTable g;
    g.add("a");
    g.add("b");
    g.uses("a", "x", kDirectionPublisher);
    g.uses("b", "x", kDirectionSubscriber);
    ASSERT_TRUE(g.t.build_graph().ok());
    g.uses("b", "y", kDirectionPublisher);
    g.uses("a", "y", kDirectionSubscriber);
    auto built = g.t.build_graph();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().remaining, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(g.t.graph(), nullptr);  // the graph built before is gone too

    // Without a graph the nodes tick in order: a new node alone does not
    // ask for another build, a registry change does.
    g.add("c");
    EXPECT_FALSE(g.t.graph_stale());
    g.uses("c", "z", kDirectionPublisher);
    EXPECT_TRUE(g.t.graph_stale());
}

}  // namespace
}  // namespace tavik
