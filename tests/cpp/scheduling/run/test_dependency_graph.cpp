// The dependency graph: building it from the node-to-topic registry and from
// order tiers, cycles, real-time edges, the announcement lines, and the
// rebuild that makes ordering by topics take effect once nodes have used
// their topics inside their first ticks.
#include <algorithm>

#include "messages/control.hpp"
#include "scheduler_fixture.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace test;
using Steps = std::vector<std::vector<size_t>>;

// Node names are process-wide keys of the registry: each test has its own.
struct GraphFixture : SimScheduler {
    std::string prefix = unique_name("g");

    std::string full(const std::string& n) const { return prefix + "_" + n; }
    std::shared_ptr<Script> node(const std::string& n, uint32_t order = 0) {
        return add(full(n), [order](NodeRegistration& r) { r.order = order; });
    }
    void publishes(const std::string& n, const std::string& topic) {
        global_topic_node_registry().register_with_type(full(topic), full(n), kDirectionPublisher, "T");
    }
    void subscribes(const std::string& n, const std::string& topic) {
        global_topic_node_registry().register_with_type(full(topic), full(n), kDirectionSubscriber, "T");
    }
    DependencyGraph build_ok() {
        auto g = DependencyGraph::build(sched.nodes.list());
        EXPECT_TRUE(g.ok());
        return g.ok() ? std::move(g).value() : DependencyGraph{};
    }
};

TEST(DependencyGraph, SubscriberFollowsPublisher) {
    GraphFixture f;
    f.node("a");
    f.node("b");
    f.publishes("a", "x");
    f.subscribes("b", "x");
    DependencyGraph g = f.build_ok();
    EXPECT_TRUE(g.from_topics);
    EXPECT_EQ(g.levels, (Steps{{0}, {1}}));
    EXPECT_EQ(g.dependents, (Steps{{1}, {}}));
    EXPECT_EQ(g.in_degree, (std::vector<uint64_t>{0, 1}));
}

TEST(DependencyGraph, SelfEdgesDuplicateEdgesAndLoneNodes) {
    GraphFixture f;
    f.node("a");
    f.node("b");
    f.node("lone");
    f.publishes("a", "x");
    f.publishes("a", "y");
    f.subscribes("a", "x");  // its own topic: no edge to itself
    f.subscribes("b", "x");
    f.subscribes("b", "y");  // a second topic of the same publisher: still one edge
    f.subscribes("b", "nobody_publishes");
    DependencyGraph g = f.build_ok();
    EXPECT_EQ(g.dependents, (Steps{{1}, {}, {}}));
    EXPECT_EQ(g.in_degree, (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_EQ(g.levels, (Steps{{0, 2}, {1}}));
}

TEST(DependencyGraph, AStepStandsInOrderThenIndex) {
    GraphFixture f;
    f.node("a", 2);
    f.node("b", 0);
    f.node("c", 1);
    f.node("d", 0);
    f.publishes("a", "x");
    f.subscribes("b", "x");
    DependencyGraph g = f.build_ok();
    EXPECT_EQ(g.levels, (Steps{{3, 2, 0}, {1}}));  // b follows a whatever its order
}

TEST(DependencyGraph, CycleNamesTheNodesLeft) {
    GraphFixture f;
    f.node("a");
    f.node("b");
    f.node("c");
    f.publishes("a", "x");
    f.subscribes("a", "y");
    f.publishes("b", "y");
    f.subscribes("b", "x");
    f.subscribes("c", "x");  // depends on the cycle, so it is left too
    auto g = DependencyGraph::build(f.sched.nodes.list());
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().remaining, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(g.error().to_string(),
              "Dependency cycle detected involving node indices: [0, 1, 2]. Check that your nodes don't have mutual "
              "topic dependencies.");

    // The scheduler warns and falls back to running the nodes in order.
    Console console;
    f.sched.build_dependency_graph_inner(true);
    console.take();
    EXPECT_EQ(f.sched.nodes.graph(), nullptr);
    EXPECT_EQ(console.out, std::vector<std::string>{
                               "WARNING: Dependency graph error: Dependency cycle detected involving node indices: "
                               "[0, 1, 2]. Check that your nodes don't have mutual topic dependencies. Falling back "
                               "to sequential."});
}

TEST(DependencyGraph, OrderTiersWithoutTopics) {
    GraphFixture f;
    f.node("n0", 5);
    f.node("n1", 0);
    f.node("n2", 5);
    f.node("n3", 10);
    DependencyGraph g = f.build_ok();
    EXPECT_FALSE(g.from_topics);
    EXPECT_EQ(g.levels, (Steps{{1}, {0, 2}, {3}}));
    EXPECT_EQ(g.dependents, (Steps{{3}, {0, 2}, {3}, {}}));
    EXPECT_EQ(g.in_degree, (std::vector<uint64_t>{1, 0, 1, 2}));
    EXPECT_EQ(DependencyGraph::build({}).value().levels, Steps{});
}

TEST(DependencyGraph, AnnouncementLines) {
    GraphFixture f;
    Console console;
    f.sched.build_dependency_graph_inner(true);  // no nodes
    f.sched.settings.verbose = false;            // no lines for the nodes added
    f.node("a", 1);
    f.node("b", 2);
    f.sched.settings.verbose = true;
    f.sched.build_dependency_graph_inner(true);  // a run prints one graph line: this one is silent
    f.sched.nodes.begin_run();                   // as at the start of the next run
    f.sched.build_dependency_graph_inner(true);
    f.sched.nodes.begin_run();
    f.sched.build_dependency_graph_inner(false);  // silent
    f.publishes("a", "x");
    f.subscribes("b", "x");
    f.sched.settings.deterministic = true;
    f.sched.build_dependency_graph_inner(true);
    f.sched.nodes.begin_run();
    f.sched.settings.verbose = false;  // a quiet scheduler announces nothing
    f.sched.build_dependency_graph_inner(true);
    console.take();
    EXPECT_EQ(console.out, (std::vector<std::string>{
                               "Dependency graph: no main-thread nodes (all nodes run on executors)",
                               "Dependency graph (ready-dispatch mode): 2 steps from .order() tiers (no topic metadata yet)",
                               "Dependency graph (deterministic mode): 2 nodes, 2 steps from topic metadata",
                           }));
}

TEST(DependencyGraph, RealTimeEdgesAreReported) {
    GraphFixture f;
    for (const char* n : {"imu", "estimator", "logger"}) {
        f.add(f.full(n), [n](NodeRegistration& r) {
            if (std::string(n) != "logger") r.execution_class = ExecutionClass::rt();
        });
    }
    f.publishes("imu", "raw");
    f.subscribes("estimator", "raw");
    f.subscribes("logger", "raw");
    DependencyGraph g = f.build_ok();
    const auto edges = unordered_rt_edges(f.sched.nodes.list(), &g);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], std::make_pair(f.full("imu"), f.full("estimator")));
    EXPECT_TRUE(unordered_rt_edges(f.sched.nodes.list(), nullptr).empty());
    DependencyGraph tiers;  // not from topics
    EXPECT_TRUE(unordered_rt_edges(f.sched.nodes.list(), &tiers).empty());
}

// The issue this pins: topics register on a node's first send or receive,
// inside its first tick, so a graph built before any tick comes from order
// tiers. The next cycle must rebuild it from the topics.
TEST(DependencyGraph, RebuiltWhenTopicsAppearDuringTicks) {
    GraphFixture f;
    std::vector<std::string> ticked;
    // Reverse order keys: the tier graph would tick c, b, a.
    auto a = f.node("a", 2);
    auto b = f.node("b", 1);
    auto c = f.node("c", 0);
    const std::string ab = f.full("ab"), bc = f.full("bc");
    auto ta = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(ab, 8).value());
    auto tb_in = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(ab, 8).value());
    auto tb_out = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(bc, 8).value());
    auto tc = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(bc, 8).value());
    a->on_tick = [&] { ticked.push_back("a"), ta->send(msg::CmdVel{}); };
    b->on_tick = [&] { ticked.push_back("b"), (void)tb_in->recv(), tb_out->send(msg::CmdVel{}); };
    c->on_tick = [&] { ticked.push_back("c"), (void)tc->recv(); };
    f.sched.settings.deterministic = true;  // one thread: the sequence is exact
    f.sched.run_state.set_clock(std::make_shared<SimClock>());
    Console console;
    ASSERT_TRUE(f.sched.tick_once().ok());
    EXPECT_EQ(ticked, (std::vector<std::string>{"c", "b", "a"}));
    ticked.clear();
    ASSERT_TRUE(f.sched.tick_once().ok());
    ASSERT_TRUE(f.sched.tick_once().ok());
    console.take();
    EXPECT_EQ(ticked, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
    ASSERT_NE(f.sched.nodes.graph(), nullptr);
    EXPECT_TRUE(f.sched.nodes.graph()->from_topics);
    EXPECT_NE(std::find(console.out.begin(), console.out.end(),
                        "Dependency graph (deterministic mode): 3 nodes, 3 steps from topic metadata"),
              console.out.end());
}

// A deterministic scheduler reads only what its own nodes registered: what
// an earlier program's nodes of the same names did changes nothing, and the
// nodes tick by `order` until they use their topics themselves. A scheduler
// that is not deterministic reads the whole registry.
TEST(DependencyGraph, ADeterministicSchedulerReadsOnlyWhatItsOwnNodesRegistered) {
    GraphFixture earlier;
    earlier.publishes("b", "x");
    earlier.subscribes("a", "x");
    for (const bool deterministic : {true, false}) {
        SCOPED_TRACE(deterministic);
        SimScheduler s;
        s.sched.settings.deterministic = deterministic;
        s.sched.run_state.set_clock(std::make_shared<SimClock>());
        std::vector<std::string> ticked;
        auto a = s.add(earlier.full("a"), [](NodeRegistration& r) { r.order = 0; });
        auto b = s.add(earlier.full("b"), [](NodeRegistration& r) { r.order = 1; });
        // In their second tick the nodes use a topic, as this program's own
        // handles do on first use: b publishes y, a subscribes to it.
        a->on_tick = [&] {
            ticked.push_back("a");
            if (a->ticks == 2) earlier.subscribes("a", "y");
        };
        b->on_tick = [&] {
            ticked.push_back("b");
            if (b->ticks == 2) earlier.publishes("b", "y");
        };
        Console quiet;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
        const std::vector<std::string> expected = deterministic
                                                      ? std::vector<std::string>{"a", "b", "a", "b", "b", "a"}
                                                      : std::vector<std::string>{"b", "a", "b", "a", "b", "a"};
        EXPECT_EQ(ticked, expected);
    }
}

TEST(DependencyGraph, RebuiltWhenTheNodeListChanges) {
    GraphFixture f;
    f.node("a");
    f.sched.run_state.set_clock(std::make_shared<SimClock>());
    f.sched.settings.deterministic = true;
    Console quiet;
    ASSERT_TRUE(f.sched.tick_once().ok());
    ASSERT_EQ(f.sched.nodes.graph()->node_count(), 1u);
    auto late = f.node("late");
    ASSERT_TRUE(f.sched.tick_once().ok());
    EXPECT_EQ(f.sched.nodes.graph()->node_count(), 2u);
    EXPECT_EQ(late->ticks, 1);
}

}  // namespace
}  // namespace tavik
