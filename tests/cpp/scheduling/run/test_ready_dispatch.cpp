// Parallel ready-dispatch: independent nodes tick at the same time on the
// scheduler's thread and persistent worker threads, a dependent only after
// the due nodes it depends on, nodes under the process-wide lock all on the
// scheduler's thread, and every outcome is handled there afterwards.
#include <sched.h>

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "messages/control.hpp"
#include "scheduler_fixture.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// When a tick ran, on which thread.
struct Span {
    Clock::time_point start, end;
    std::thread::id thread;
};

struct DispatchFixture : SimScheduler {
    std::string prefix = unique_name("d");
    std::mutex mutex;
    std::map<std::string, Span> spans;
    std::vector<std::string> sequence;

    std::string full(const std::string& n) const { return prefix + "_" + n; }
    // A node whose tick records its span and runs `body` in between.
    std::shared_ptr<Script> node(const std::string& n, std::function<void()> body = {}) {
        auto s = add(full(n));
        s->on_tick = [this, n, body] {
            const auto start = Clock::now();
            if (body) body();
            std::lock_guard lock(mutex);
            spans[n] = Span{start, Clock::now(), std::this_thread::get_id()};
            sequence.push_back(n);
        };
        return s;
    }
    RegisteredNode& node_record(const std::string& n) { return SimScheduler::node(full(n)); }
    NodeInfo& node_info(const std::string& n) { return *node_record(n).info; }
    void edge(const std::string& from, const std::string& to) {
        const std::string topic = full(from + "_to_" + to);
        global_topic_node_registry().register_with_type(topic, full(from), kDirectionPublisher, "T");
        global_topic_node_registry().register_with_type(topic, full(to), kDirectionSubscriber, "T");
    }
    void prepare() {
        Console quiet;
        sched.finalize_and_init();
        ASSERT_NE(sched.nodes.graph(), nullptr);
    }
};

size_t cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

// Both ticks wait, bounded, for each other: they can only both see the other
// when they run at the same time.
struct Rendezvous {
    std::atomic<int> arrived{0};
    std::function<void()> tick() {
        return [this] {
            arrived.fetch_add(1);
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (arrived.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
            std::this_thread::sleep_for(5ms);
        };
    }
};

bool overlap(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

TEST(ReadyDispatch, IndependentNodesTickInParallel) {
    if (cpus() < 2) GTEST_SKIP() << "needs two CPUs";
    DispatchFixture f;
    Rendezvous meet;
    auto a = f.node("a", meet.tick());
    auto b = f.node("b", meet.tick());
    f.prepare();
    Console quiet;
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(a->ticks, 1);
    EXPECT_EQ(b->ticks, 1);
    EXPECT_TRUE(overlap(f.spans["a"], f.spans["b"]));
    EXPECT_NE(f.spans["a"].thread, f.spans["b"].thread);  // this thread ticks one of them
    // Outcomes were handled here: the statistics moved.
    EXPECT_EQ(f.node_info("a").metrics.total_ticks, 1u);
}

TEST(ReadyDispatch, ChainTicksInOrderWithinOneDispatch) {
    DispatchFixture f;
    f.node("c", [] { std::this_thread::sleep_for(2ms); });
    f.node("b", [] { std::this_thread::sleep_for(2ms); });
    f.node("a", [] { std::this_thread::sleep_for(2ms); });
    f.edge("a", "b");
    f.edge("b", "c");
    f.prepare();
    Console quiet;
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(f.sequence, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_LE(f.spans["a"].end, f.spans["b"].start);
    EXPECT_LE(f.spans["b"].end, f.spans["c"].start);
}

TEST(ReadyDispatch, ANodeThatDoesNotTickHoldsNobodyBack) {
    if (cpus() < 2) GTEST_SKIP() << "needs two CPUs";
    DispatchFixture f;
    Rendezvous meet;
    f.node("a", meet.tick());
    auto b = f.node("b");
    f.node("c", meet.tick());
    f.edge("a", "b");
    f.edge("b", "c");
    f.prepare();
    f.sched.monitors.control_map = std::make_shared<NodeControlMap>();
    f.sched.monitors.control_map->register_node(f.full("b"));
    f.sched.monitors.control_map->set_paused(f.full("b"), true);
    Console quiet;
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(b->ticks, 0);
    EXPECT_TRUE(overlap(f.spans["a"], f.spans["c"]));

    // Without node information a due node is prepared but not ticked.
    f.sched.monitors.control_map->set_paused(f.full("b"), false);
    f.node_record("b").info.reset();
    f.spans.clear();
    meet.arrived = 0;
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(b->ticks, 0);
    EXPECT_TRUE(overlap(f.spans["a"], f.spans["c"]));
}

TEST(ReadyDispatch, APanicIsHandledOnceAfterTheDispatch) {
    DispatchFixture f;
    auto bad = f.node("bad", [] { throw std::runtime_error("sensor unplugged"); });
    auto after = f.node("after");
    auto other = f.node("other");
    f.edge("bad", "after");
    f.prepare();
    Console console;
    f.sched.execute_nodes(std::nullopt);
    console.take();
    EXPECT_EQ(after->ticks, 1);
    EXPECT_EQ(other->ticks, 1);
    EXPECT_EQ(bad->errors, (std::vector<std::string>{"Node panicked: sensor unplugged"}));
    const std::string failed = " Node '" + f.full("bad") + "' failed: Node panicked: sensor unplugged";
    EXPECT_EQ(std::count(console.out.begin(), console.out.end(), failed), 1);
    EXPECT_EQ(f.node_info("bad").state.kind(), NodeState::Kind::Error);
}

TEST(ReadyDispatch, WorkersPersistFromCycleToCycle) {
    if (cpus() < 2) GTEST_SKIP() << "needs two CPUs";
    DispatchFixture f;
    auto a = f.node("a");
    auto b = f.node("b");
    auto c = f.node("c");
    f.prepare();
    Console quiet;
    const uint64_t before = DispatchPool::threads_started_total();
    std::set<std::thread::id> threads;
    for (int cycle = 0; cycle < 50; ++cycle) {
        f.sched.execute_nodes(std::nullopt);
        for (auto& [name, span] : f.spans) threads.insert(span.thread);
    }
    EXPECT_EQ(a->ticks + b->ticks + c->ticks, 150);
    // At most two helpers beside this thread, made once for all 50 cycles.
    const uint64_t made = DispatchPool::threads_started_total() - before;
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, 2u);
    ASSERT_NE(f.sched.run_state.dispatch_pool_if_made(), nullptr);
    EXPECT_EQ(f.sched.run_state.dispatch_pool_if_made()->threads(), made);
    EXPECT_LE(threads.size(), made + 1);
}

TEST(ReadyDispatch, TicksUnderTheProcessLockStayOnTheSchedulersThread) {
    DispatchFixture f;
    auto a = f.node("a");
    auto b = f.node("b");
    auto c = f.node("c");
    for (auto& script : {a, b, c}) script->process_lock = true;
    f.edge("c", "a");
    f.prepare();
    Console quiet;
    const uint64_t before = DispatchPool::threads_started_total();
    for (int cycle = 0; cycle < 5; ++cycle) {
        f.sequence.clear();
        f.sched.execute_nodes(std::nullopt);
        // In dependency order: c (and b, free) before a.
        EXPECT_EQ(f.sequence, (std::vector<std::string>{"b", "c", "a"}));
        for (auto& [name, span] : f.spans) EXPECT_EQ(span.thread, std::this_thread::get_id()) << name;
    }
    EXPECT_EQ(DispatchPool::threads_started_total(), before);
    EXPECT_EQ(f.sched.run_state.dispatch_pool_if_made(), nullptr);
}

// In ordinary use the nodes find their topics during their first ticks; the
// run loop then dispatches them publisher first.
TEST(ReadyDispatch, RunLoopOrdersAChainLinkedByTopics) {
    DispatchFixture f;
    const std::string ab = f.full("ab"), bc = f.full("bc");
    auto pub_a = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(ab, 64).value());
    auto sub_b = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(ab, 64).value());
    auto pub_b = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(bc, 64).value());
    auto sub_c = std::make_shared<Topic<msg::CmdVel>>(Topic<msg::CmdVel>::with_capacity(bc, 64).value());
    // Registered last-first, with equal order keys: nothing but the topics
    // puts a before b before c.
    f.node("c", [&] { (void)sub_c->recv(); });
    f.node("b", [&] { (void)sub_b->recv(), pub_b->send(msg::CmdVel{}); });
    f.node("a", [&] { pub_a->send(msg::CmdVel{}); });
    Console console;
    ASSERT_TRUE(f.sched.run_with_filter(std::nullopt, 200ms).ok());
    console.take();
    ASSERT_GE(f.sequence.size(), 30u);
    // The first cycle ran them together; every later cycle runs a, b, c.
    for (size_t i = 3; i + 3 <= f.sequence.size(); i += 3) {
        EXPECT_EQ(std::vector<std::string>(f.sequence.begin() + i, f.sequence.begin() + i + 3),
                  (std::vector<std::string>{"a", "b", "c"}))
            << "cycle " << i / 3;
    }
    // Rebuilt from the topics, quietly: the run announced its graph once,
    // at loop start.
    ASSERT_NE(f.sched.nodes.graph(), nullptr);
    EXPECT_TRUE(f.sched.nodes.graph()->from_topics);
    EXPECT_EQ(std::count_if(console.out.begin(), console.out.end(),
                            [](const std::string& l) { return l.rfind("Dependency graph", 0) == 0; }),
              1);
}

}  // namespace
}  // namespace tavik
