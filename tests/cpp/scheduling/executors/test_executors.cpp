// The compute, asynchronous-I/O and event executors on real threads: node
// order, the shedding state machine, worker counts, concurrent ticks, one
// tick per notification, failure back-offs, hand-back of every node and
// bounded stops.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "core/event_notifier.hpp"
#include "core/tick_context.hpp"
#include "executor_fixture.hpp"
#include "scheduling/executors/async_executor.hpp"
#include "scheduling/executors/bounded_channel.hpp"
#include "scheduling/executors/compute_executor.hpp"
#include "scheduling/executors/compute_pool.hpp"
#include "scheduling/executors/event_executor.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/late_returns.hpp"
#include "scheduling/executors/load_shedder.hpp"
#include "scheduling/executors/rt_executor.hpp"
#include "scheduling/executors/tick_handoff.hpp"
#include "scheduling/telemetry/blackbox.hpp"
#include "support/test_env.hpp"
#include "sys/fake_host.hpp"

namespace tavik::test {
namespace {

// A script that counts its ticks atomically (readable while the node runs on
// another thread) and runs `body` in each.
std::shared_ptr<Script> counting(std::shared_ptr<std::atomic<int>> ticks, std::function<void()> body = {}) {
    // The returned script owns the counter and `body` through its tick callback, so both live as
    // long as the script does, even after the caller's copies go.
    auto s = std::make_shared<Script>();
    s->on_tick = [ticks, body] {
        // The count goes up before `body` runs, so a body that reads the counter sees its own
        // tick: it reads 1 in the first tick and 2 in the second. The hang and sleep conditions
        // below rely on this.
        ticks->fetch_add(1);
        if (body) body();
    };
    return s;
}

// Linear search by node name. Returns a pointer into `nodes`, which stays valid only while that
// list lives unchanged, or nullptr when no node has the name.
const RegisteredNode* find(const NodeList& nodes, const std::string& name) {
    for (const auto& n : nodes)
        if (n.node_name() == name) return &n;
    return nullptr;
}

// --- load shedding

struct ShedCase {
    const char* label;
    // Each prior overrun is a 20 ms cycle on a 10 ms period.
    int prior_overruns;  // drives the shedder to its starting state
    // Cycles of 5 ms on the 10 ms period, fed after the overruns, which count down a shedding
    // shedder.
    int prior_normal;
    bool over;  // the cycle under test overran
    // Expected shedding() after the cycle under test.
    bool shedding;
    // Expected countdown() after the cycle under test. Shedding restarts it at 3.
    uint32_t countdown;
    // Expected return of the cycle under test.
    LoadShedder::Announce announce;
};

class Shedding : public testing::TestWithParam<ShedCase> {};

TEST_P(Shedding, FollowsTheStateTable) {
    const ShedCase& c = GetParam();
    LoadShedder s;
    // The results of the priming cycles are dropped: only the state they leave behind matters.
    for (int i = 0; i < c.prior_overruns; ++i) (void)s.after_cycle(20ms, 10ms);
    for (int i = 0; i < c.prior_normal; ++i) (void)s.after_cycle(5ms, 10ms);
    // An overrun is 11 ms; a cycle of exactly 10 ms counts as within the period, since the
    // "normal_within" row expects no shedding.
    EXPECT_EQ(s.after_cycle(c.over ? 11ms : 10ms, 10ms), c.announce);
    EXPECT_EQ(s.shedding(), c.shedding);
    EXPECT_EQ(s.countdown(), c.countdown);
}

using A = LoadShedder::Announce;
// Trace of "shedding_1_within": one overrun starts shedding with countdown 3, two 5 ms cycles
// bring it to 1, and the tested cycle brings it to 0, turns shedding off and announces Normalized.
// An overrun while already shedding resets the countdown to 3 without a second Overload
// announcement. Each instance is named after its label.
INSTANTIATE_TEST_SUITE_P(
    Table, Shedding,
    testing::Values(ShedCase{"normal_overrun", 0, 0, true, true, 3, A::Overload},
                    ShedCase{"normal_within", 0, 0, false, false, 0, A::None},
                    ShedCase{"shedding_3_within", 1, 0, false, true, 2, A::None},
                    ShedCase{"shedding_2_within", 1, 1, false, true, 1, A::None},
                    ShedCase{"shedding_1_within", 1, 2, false, false, 0, A::Normalized},
                    ShedCase{"shedding_1_overrun", 1, 2 - 0, true, true, 3, A::None},
                    ShedCase{"shedding_again_overrun", 2, 0, true, true, 3, A::None}),
    [](const auto& info) { return std::string(info.param.label); });

// As many ticking threads as a coordinator that ticks one node itself beside
// min(max(CPUs - 1, 1), nodes - 1) workers has, all of them workers: the
// coordinator ticks no node while it has workers.
TEST(ComputePool, WorkerCounts) {
    // One node: no worker at all, because the coordinator ticks it alone.
    EXPECT_EQ(ComputePool::worker_count(1, 8), 0u);
    // Three nodes on eight CPUs: min(7, 2) = 2 workers plus one gives 3.
    EXPECT_EQ(ComputePool::worker_count(3, 8), 3u);
    // Ten nodes on four CPUs: min(3, 9) = 3 plus one gives 4, capped by the CPUs rather than the
    // nodes.
    EXPECT_EQ(ComputePool::worker_count(10, 4), 4u);
    // Two nodes on one CPU: max(0, 1) = 1, min(1, 1) = 1, plus one gives 2.
    EXPECT_EQ(ComputePool::worker_count(2, 1), 2u);
    // A reported CPU count of zero gives the same result as one CPU.
    EXPECT_EQ(ComputePool::worker_count(2, 0), 2u);
}

TEST(BoundedChannel, ClosesWhenOneSideIsGone) {
    // Capacity 1, so one queued value already fills the channel.
    auto [tx, rx] = bounded_channel<int>(1);
    int v = 1;
    EXPECT_TRUE(tx->try_send(v));
    v = 2;
    // try_send reports a full buffer by returning false rather than waiting.
    EXPECT_FALSE(tx->try_send(v));  // full
    // A copied sender counts as a second sender, so resetting `tx` alone leaves the channel open.
    Sender<int> tx2 = tx;
    tx.reset();
    // The value queued before the first sender went is still delivered.
    EXPECT_EQ(rx->recv(), 1);
    tx2.reset();
    // recv gives nullopt once the buffer is empty and no sender is left.
    EXPECT_EQ(rx->recv(), std::nullopt);  // every sender gone

    // A roomy channel, so the failed send below comes from the missing receiver and not from a
    // full buffer.
    auto [tx3, rx3] = bounded_channel<int>(4);
    rx3.reset();
    EXPECT_FALSE(tx3->send(3));
}

// --- compute

struct ComputeTest : testing::Test {
    // Every node name the tests use is registered in the control map, which the health checks read
    // back by name.
    SharedMonitors m = make_monitors({"a", "b", "c", "bg"});
    RunningFlag running = make_running();

    // Starts a compute executor with a 10 ms period and lets it run for `d`. It then clears the
    // run flag before stop(), returns the nodes it hands back, and, when asked, copies out the
    // console lines captured meanwhile.
    NodeList run_for(NodeList nodes, Nanos d, std::vector<std::string>* out = nullptr) {
        Console console;
        auto e = ComputeExecutor::start(std::move(nodes), running, 10ms, m);
        std::this_thread::sleep_for(d);
        running->store(false);
        NodeList back = e->stop();
        // take() collects what the executor printed. The output is read only after this.
        console.take();
        if (out) *out = console.out;
        return back;
    }
};

TEST_F(ComputeTest, NodesTickInOrderAndComeBackSorted) {
    NodeList nodes;
    std::vector<std::shared_ptr<std::atomic<int>>> ticks;
    // The orders are deliberately out of name order, so sorting by order (b = 1, c = 3, a = 5) is
    // told apart from keeping the input order or sorting by name.
    for (auto [name, order] : {std::pair{"a", 5u}, {"b", 1u}, {"c", 3u}}) {
        ticks.push_back(std::make_shared<std::atomic<int>>(0));
        nodes.push_back(make_node(name, counting(ticks.back()), [&](NodeRegistration& r) { r.compute(); }));
        nodes.back().order = order;
    }
    std::vector<std::string> out;
    NodeList back = run_for(std::move(nodes), 100ms, &out);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].node_name(), "b");
    EXPECT_EQ(back[1].node_name(), "c");
    EXPECT_EQ(back[2].node_name(), "a");
    for (const auto& n : back) {
        EXPECT_GT(n.info->metrics.total_ticks, 0u);
        // Every tick is timed: the timing sample count equals the node's tick count.
        EXPECT_EQ(n.timing.count, n.info->metrics.total_ticks);
    }
    // The expected worker count is computed the same way on this machine, so the start line
    // matches whatever CPU count the host reports.
    const size_t workers = ComputePool::worker_count(3, sys::available_parallelism());
    EXPECT_TRUE(has_line_with(out, fmt::format("[Compute] Started with 3 nodes, {} persistent worker(s) + "
                                               "coordinator, tick period 10ms",
                                               workers)))
        << testing::PrintToString(out);
    EXPECT_TRUE(has_line_with(out, "[Compute] Stopped (3 nodes returning to scheduler)"));
}

TEST_F(ComputeTest, OverloadShedsBackgroundNodesUntilLoadIsNormal) {
    auto slow = std::make_shared<std::atomic<int>>(0);
    auto bg = std::make_shared<std::atomic<int>>(0);
    auto bg_during_shedding = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    // Two cycles of 30 ms on a 10 ms period, then quick ticks.
    nodes.push_back(make_node("a", counting(slow, [slow] {
                                  if (slow->load() <= 2) std::this_thread::sleep_for(30ms);
                              }),
                              [](NodeRegistration& r) { r.compute(); }));
    // bg counts its ticks only while slow's counter reads 2 to 4. By the state table, the first
    // overrun starts shedding with countdown 3, the second restarts it, and the following quick
    // cycles count it down, so this window lies inside the cycles in which bg is held back.
    nodes.push_back(make_node("bg", counting(bg, [bg_during_shedding, slow] {
                                  if (slow->load() >= 2 && slow->load() <= 4) bg_during_shedding->fetch_add(1);
                              }),
                              [](NodeRegistration& r) { r.compute(); }));
    // Order 200 marks bg as a background node; the expected message names ">= 200" as the shedding
    // bound.
    nodes.back().order = 200;
    std::vector<std::string> out;
    NodeList back = run_for(std::move(nodes), 300ms, &out);
    EXPECT_TRUE(has_line_with(out, "[Compute] Overload detected (cycle took ")) << testing::PrintToString(out);
    // One background node is shed, and "a" is named as the slowest node of the overloaded cycle.
    EXPECT_TRUE(has_line_with(out, " > 10ms), shedding 1 background nodes (order >= 200) — slowest was 'a' at "));
    EXPECT_TRUE(has_line_with(out, "[Compute] Load normalized, resuming all nodes"));
    EXPECT_EQ(bg_during_shedding->load(), 0);  // not dispatched while shedding
    // More than two ticks overall shows that bg ticked again after normal load came back.
    EXPECT_GT(bg->load(), 2);                  // and resumed afterwards
}

TEST_F(ComputeTest, AnOverloadWithoutBackgroundNodesSaysNothingCanBeShed) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    nodes.push_back(make_node("a", counting(t, [t] {
                                  // Only the first tick, which reads 1, overruns. That one
                                  // overload finds no node at order 200 or above.
                                  if (t->load() == 1) std::this_thread::sleep_for(25ms);
                              }),
                              [](NodeRegistration& r) { r.compute(); }));
    std::vector<std::string> out;
    (void)run_for(std::move(nodes), 100ms, &out);
    EXPECT_TRUE(has_line_with(out, ", and no node is sheddable (all below order 200). Every compute node is now "
                                   "running at this cycle's rate — slowest was 'a' at "))
        << testing::PrintToString(out);
}

TEST_F(ComputeTest, SkipNextIsConsumedAndFailuresAreHandledOnTheCoordinator) {
    auto skipped = std::make_shared<std::atomic<int>>(0);
    auto failing = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    nodes.push_back(make_node("a", counting(skipped), [](NodeRegistration& r) { r.compute(); }));
    // The one-shot skip is set on the record directly, as a scheduler would set it before handing
    // the node over.
    nodes.back().skip_next = true;
    auto failing_script = counting(failing, [] { throw std::runtime_error("bad input"); });
    nodes.push_back(make_node("b", failing_script, [](NodeRegistration& r) {
        r.compute();
        // The ignore policy keeps "b" ticking after every failure, so its failures keep coming.
        r.failure_policy = FailurePolicy::ignore();
        r.watchdog = 10s;
    }));
    // The safety monitor watches "b" with a 10 s time-out. Only successful ticks may feed it.
    m.safety_monitor->add_critical_node("b", 10s, 1);
    NodeList back = run_for(std::move(nodes), 80ms);
    EXPECT_GT(skipped->load(), 0);
    // The skip was spent and cleared on the record that came back.
    EXPECT_FALSE(find(back, "a")->skip_next);
    const RegisteredNode* b = find(back, "b");
    ASSERT_NE(b, nullptr);
    // At least three ticks, each of them thrown: the node was not stopped after its first failure.
    EXPECT_GE(failing->load(), 3);
    // Failures mark both the node's own record and its entry in the shared control map as
    // unhealthy.
    EXPECT_EQ(b->health.load(), NodeHealthState::Unhealthy);
    EXPECT_EQ(m.control_map->health("b"), NodeHealthState::Unhealthy);
    // The failure text is reported through the node's script with the executor's prefix and the
    // node's name.
    EXPECT_EQ(failing_script->errors.at(0), "[Compute] Node 'b' panicked: bad input");
    EXPECT_EQ(b->timing.count, static_cast<uint64_t>(failing->load()));  // failed ticks are timed too
    SafetyMonitor::WatchdogReport report;
    // Checked 15 s on, past the 10 s time-out "b" was added with.
    m.safety_monitor->check_watchdogs_graduated(report, 15'000'000'000ull);
    EXPECT_EQ(report.size(), 1u);  // failed ticks never fed it
}

TEST_F(ComputeTest, AFatalFailureEndsTheRunAndTheNodesStillComeBack) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    // Every tick throws; with the fatal policy the first failure ends the whole run.
    nodes.push_back(make_node("a", counting(t, [] { throw std::runtime_error("fatal"); }), [](NodeRegistration& r) {
        r.compute();
        r.failure_policy = FailurePolicy::fatal();
    }));
    Console console;
    auto e = ComputeExecutor::start(std::move(nodes), running, 10ms, m);
    // The run flag is cleared by the executor itself, not by the test.
    ASSERT_TRUE(eventually([&] { return !running->load(); }));
    NodeList back = e->stop();
    EXPECT_EQ(back.size(), 1u);
    // Exactly one tick: after the fatal failure the node did not tick again.
    EXPECT_EQ(t->load(), 1);
    // A second stop hands back nothing, because the nodes already came back.
    EXPECT_TRUE(e->stop().empty());
    console.take();
    // The warning is the last console line, printed by the second stop.
    EXPECT_EQ(console.out.back(), "[Compute] Warning: thread handle already consumed — nothing to join");
}

TEST_F(ComputeTest, RecordersGetTheSchedulersTickCount) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    nodes.push_back(make_node("a", counting(t), [](NodeRegistration& r) { r.compute(); }));
    // The test keeps a raw pointer to read the log after the node has taken ownership of the
    // recorder.
    auto log = std::make_unique<TickLog>();
    TickLog* seen = log.get();
    nodes.back().recorder = std::move(log);
    // The scheduler's shared tick count is fixed at 77 and nothing here advances it, so every
    // begin_tick must show 77 and not the executor's own cycle number.
    m.tick_count = std::make_shared<std::atomic<uint64_t>>(77);
    NodeList back = run_for(std::move(nodes), 40ms);
    ASSERT_FALSE(seen->begun.empty());
    for (uint64_t tick : seen->begun) EXPECT_EQ(tick, 77u);
    // Each begun tick is also ended, with one duration per begin.
    EXPECT_EQ(seen->durations.size(), seen->begun.size());
}

// A rate-gated node spends its one-shot skip on a cycle in which it would
// have ticked, not on one in which its rate held it back anyway.
TEST(DueForCycle, SkipNextIsSpentOnlyWhenTheNodeIsDue) {
    RunningFlag running = make_running();
    const SharedMonitors m = make_monitors({"r"});
    RegisteredNode n = make_node("r", std::make_shared<Script>(), [](NodeRegistration& r) {
        r.compute();
        // At 10 Hz the node's slots lie 100 ms apart.
        r.rate_hz = 10.0;
    });
    const MonoInstant t0 = mono_now();
    n.skip_next = true;
    EXPECT_FALSE(due_for_cycle(n, t0, 5ms, false, running, m));  // lays its grid: first slot at t0 + 100 ms
    EXPECT_FALSE(due_for_cycle(n, t0 + 50ms, 5ms, false, running, m));  // held back by its rate
    // The rate held the node back, so its skip was not spent.
    EXPECT_TRUE(n.skip_next);
    // The background order combined with the shedding flag (the fourth argument) makes the node
    // shed.
    n.order = kBackgroundOrder;
    EXPECT_FALSE(due_for_cycle(n, t0 + 100ms, 5ms, true, running, m));  // shed
    EXPECT_TRUE(n.skip_next);
    n.order = 0;
    EXPECT_FALSE(due_for_cycle(n, t0 + 95ms, 5ms, false, running, m));  // due, half a cycle early: the skip is spent
    EXPECT_FALSE(n.skip_next);
    // Asked again at the same instant it is due: spending the skip left the slot in place.
    EXPECT_TRUE(due_for_cycle(n, t0 + 95ms, 5ms, false, running, m));
}

// A compute or asynchronous-I/O node isolated by its watchdog (through the
// control map) is due only in every 100th cycle that finds it due otherwise,
// and its record takes the health the watchdog gave it.
TEST(DueForCycle, AnIsolatedNodeIsDueOnlyForItsProbe) {
    RunningFlag running = make_running();
    const SharedMonitors m = make_monitors({"r"});
    RegisteredNode n = make_node("r", std::make_shared<Script>(), [](NodeRegistration& r) { r.compute(); });
    (void)ring_lines();
    // The isolation is set only in the shared control map. The node's own record learns of it
    // through due_for_cycle.
    m.control_map->set_health("r", NodeHealthState::Isolated);
    std::vector<int> due_at;
    for (int cycle = 1; cycle <= 250; ++cycle) {
        // Every call finds the node otherwise due because it has no rate, so only the isolation
        // decides which cycles tick.
        if (due_for_cycle(n, mono_now(), 5ms, false, running, m)) due_at.push_back(cycle);
    }
    EXPECT_EQ(due_at, (std::vector<int>{100, 200}));
    EXPECT_TRUE(has_line_with(ring_lines(), "[HEALTH] probe tick for suppressed node 'r' (Isolated)"));
    EXPECT_EQ(n.health.load(), NodeHealthState::Isolated);  // the node's own record says so too
}

// Compute and asynchronous-I/O threads only try the black-box lock: a
// failing node keeps ticking while the scheduler's thread holds it.
class LockedBlackBox : public testing::TestWithParam<bool> {};

TEST_P(LockedBlackBox, ExecutorsKeepTickingWhileTheSchedulerHoldsTheBlackBox) {
    const bool compute = GetParam();
    SharedMonitors m = make_monitors({"f"});
    // A black box shared behind a lock, which with() below holds for the length of its callback.
    m.black_box = std::make_shared<SharedBlackBox>(BlackBox(1));
    RunningFlag running = make_running();
    auto ticks = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    // Every tick throws, and the ignore policy keeps the node ticking. The failures are what the
    // executors would log to the black box.
    nodes.push_back(make_node("f", counting(ticks, [] { throw std::runtime_error("bad"); }),
                              [compute](NodeRegistration& r) {
                                  compute ? r.compute() : r.async_io();
                                  r.failure_policy = FailurePolicy::ignore();
                              }));
    Console console;
    std::unique_ptr<Executor> e;
    if (compute) {
        // A 1 ms period, so three more ticks come quickly once nothing blocks them.
        e = ComputeExecutor::start(std::move(nodes), running, 1ms, m);
    } else {
        e = AsyncExecutor::start(std::move(nodes), running, 1ms, m);
    }
    ASSERT_TRUE(eventually([&] { return ticks->load() > 0; }));
    // The lock is held while waiting: if the executor's thread blocked on it, no more ticks would
    // come, eventually would give up after 30 s, and with() would yield false.
    const bool kept_ticking = m.black_box->with([&](BlackBox&) {
        const int held_at = ticks->load();
        return eventually([&] { return ticks->load() >= held_at + 3; });
    });
    running->store(false);
    e->stop();
    console.take();
    EXPECT_TRUE(kept_ticking);
}

// Cases are named Compute and AsyncIo after the flag.
INSTANTIATE_TEST_SUITE_P(Executors, LockedBlackBox, testing::Bool(),
                         [](const auto& info) { return info.param ? "Compute" : "AsyncIo"; });

// --- asynchronous I/O

TEST(AsyncExecutorRun, TicksOfACycleRunConcurrently) {
    SharedMonitors m = make_monitors({"slow", "mid", "fast"});
    RunningFlag running = make_running();
    auto in_flight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::atomic<int>>> ticks;
    NodeList nodes;
    // Different sleep lengths give ticks that overlap in time if the executor runs them side by
    // side.
    for (auto [name, d] : {std::pair{"mid", 5ms}, {"slow", 20ms}, {"fast", 1ms}}) {
        auto script = std::make_shared<Script>();
        auto count = ticks.emplace_back(std::make_shared<std::atomic<int>>(0));
        // `d` is copied into the closure under its own name, so each node keeps its own sleep.
        script->on_tick = [in_flight, most, count, d = d] {
            count->fetch_add(1);
            // Counts this tick as in flight; the value after adding is how many ticks run at this
            // moment.
            const int now = in_flight->fetch_add(1) + 1;
            int seen = most->load();
            // Raises `most` to `now` unless another thread already stored a higher value. A failed
            // exchange reloads `seen`, so the loop ends once `most` is at least `now`.
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(d);
            in_flight->fetch_sub(1);
        };
        nodes.push_back(make_node(name, script, [](NodeRegistration& r) { r.async_io(); }));
    }
    Console console;
    auto e = AsyncExecutor::start(std::move(nodes), running, 10ms, m);
    // Until two ticks overlapped and every node ticked, however late a
    // loaded machine runs the executor's threads.
    EXPECT_TRUE(eventually([&] {
        // Two ticks in flight at once proves concurrency, and every node must have ticked at least
        // once.
        return most->load() >= 2 && std::all_of(ticks.begin(), ticks.end(), [](const auto& c) { return c->load() > 0; });
    }));
    running->store(false);
    NodeList back = e->stop();
    console.take();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_GE(most->load(), 2);
    for (const auto& n : back) EXPECT_GT(n.info->metrics.total_ticks, 0u) << n.node_name();
    EXPECT_TRUE(has_line_with(console.out, "[AsyncIO] Started with 3 nodes, tick period 10ms"));
    EXPECT_TRUE(has_line_with(console.out, "[AsyncIO] Stopped (3 nodes returning to scheduler)"));
    // A second stop has no nodes left to return.
    EXPECT_TRUE(e->stop().empty());
}

TEST(AsyncExecutorRun, SafeStateRequestsAreHonouredWhileNothingIsDueAndSkipNextIsConsumed) {
    SharedMonitors m = make_monitors({"io"});
    RunningFlag running = make_running();
    auto t = std::make_shared<std::atomic<int>>(0);
    auto safe = std::make_shared<std::atomic<int>>(0);
    auto script = counting(t);
    script->on_safe_state = [safe] { safe->fetch_add(1); };
    NodeList nodes;
    nodes.push_back(make_node("io", script, [](NodeRegistration& r) {
        r.async_io();
        // At 0.5 Hz the slots lie two seconds apart.
        r.rate_hz = 0.5;  // due once, then not for two seconds
    }));
    // Clears the last dispatch time, so the node's rate holds nothing back when the run starts.
    nodes.back().last_dispatch_at.reset();
    // The first cycle in which the node is due spends this skip instead of ticking.
    nodes.back().skip_next = true;
    Console console;
    auto e = AsyncExecutor::start(std::move(nodes), running, 5ms, m);
    ASSERT_TRUE(eventually([&] { return t->load() == 1; }));
    // The safe-state request arrives while the node's rate holds its next tick back.
    m.control_map->request_safe_state("io");
    EXPECT_TRUE(eventually([&] { return safe->load() == 1; }));
    running->store(false);
    NodeList back = e->stop();
    console.take();
    // The skip came back spent.
    EXPECT_FALSE(back.at(0).skip_next);
    // Entering the safe state did not count as a tick: there was still only the one tick.
    EXPECT_EQ(t->load(), 1);
}

// --- rates on simulated time

// Loop time that sleeping moves forward, every wake coming `late` after its
// deadline, as a loaded machine wakes a thread.
class LateWakeTime final : public LoopTime {
public:
    // Shares the simulated clock with the wall clock given to the nodes, so executor cycles and
    // the nodes' tick contexts read the same time.
    LateWakeTime(std::shared_ptr<SimTime> t, Nanos late) : t_(std::move(t)), late_(late) {}
    // The simulated nanosecond count read as a monotonic instant.
    MonoInstant now() const override { return MonoInstant(Nanos(t_->ns.load())); }
    void sleep_until(MonoInstant deadline) override {
        const int64_t d = deadline.time_since_epoch().count();
        // A deadline ahead moves time to that deadline plus the lateness: sleeping until 10 ms
        // with 300 µs late sets the time to 10.3 ms. A deadline already passed leaves time where
        // it is, as a sleep that returns at once.
        if (d > t_->ns.load()) t_->ns = d + late_.count();
    }

private:
    std::shared_ptr<SimTime> t_;
    Nanos late_;
};

struct RateCase {
    // The case's printed name.
    const char* label;
    // True runs the asynchronous-I/O loop, false the compute loop.
    bool async_io;
    Nanos period;  // the executor's cycle: the scheduler's, at least as fast as its fastest node
    // One node per rate, in hertz.
    std::vector<double> rates;
};
// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.label; }

class RatesOnSimulatedTime : public testing::TestWithParam<RateCase> {};

// Over 10 simulated seconds of cycles that each wake 0.3 ms late, every node
// ticks its rate's number of times to the tick, and each tick's time_dt() is
// the time since the node's previous tick (its period for the first).
TEST_P(RatesOnSimulatedTime, EveryNodeKeepsItsRateAndStepsByTheTimeThatPassed) {
    const RateCase& c = GetParam();
    auto time = std::make_shared<SimTime>();
    // Every simulated wake comes 300 µs late.
    LateWakeTime loop_time(time, 300us);
    SharedMonitors m = make_monitors();
    // The nodes' clock reads the same simulated time that the loop moves.
    m.clock = std::make_shared<SimWallClock>(time);
    m.tick_period = c.period;
    RunningFlag running = make_running();
    // Ten simulated seconds after the start.
    const int64_t end = time->ns.load() + Nanos(10s).count();

    struct Ticks {
        std::vector<ClockInstant> at;
        std::vector<Nanos> steps;
    };
    std::vector<std::shared_ptr<Ticks>> ticks;
    NodeList nodes;
    for (double rate : c.rates) {
        auto t = std::make_shared<Ticks>();
        auto script = std::make_shared<Script>();
        script->on_tick = [t] {
            // Records the clock's reading and the period handed to this tick, the node's
            // time_dt().
            t->at.push_back(tick_context()->clock->now());
            t->steps.push_back(tick_context()->period);
        };
        nodes.push_back(make_node(fmt::format("at_{}hz", rate), script, [&](NodeRegistration& r) {
            r.rate_hz = rate;
            if (c.async_io) {
                r.async_io();
            } else {
                r.compute();
            }
        }));
        ticks.push_back(t);
    }
    auto stopper = std::make_shared<Script>();
    // Checked once per cycle, the stopper clears the run flag once simulated time has passed the
    // end. The loop then returns at the end of that cycle.
    stopper->on_tick = [time, end, running] {
        if (time->ns.load() >= end) running->store(false, std::memory_order_release);
    };
    // The stopper has no execution class set; it is placed with the other nodes in the same loop.
    nodes.push_back(make_node("stopper", stopper));

    Console console;
    // The loops are run straight on this thread with the simulated time, so no executor thread or
    // real sleep is involved.
    NodeList back = c.async_io ? async_thread_main(std::move(nodes), running, c.period, m, loop_time)
                               : compute_thread_main(std::move(nodes), running, c.period, m, loop_time);
    console.take();
    ASSERT_EQ(back.size(), c.rates.size() + 1);
    for (size_t k = 0; k < c.rates.size(); ++k) {
        const Ticks& t = *ticks[k];
        // Ten seconds at the node's rate: 30 Hz gives 300 ticks, 500 Hz gives 5000, within one
        // tick.
        const double expected = 10.0 * c.rates[k];
        EXPECT_NEAR(static_cast<double>(t.at.size()), expected, 1.0) << c.rates[k] << " Hz";
        ASSERT_FALSE(t.steps.empty());
        // The first tick has no previous one, so its step is the node's own period as
        // clamped_period gives it.
        EXPECT_EQ(t.steps[0], clamped_period(c.rates[k]));
        for (size_t i = 1; i < t.at.size(); ++i) {
            // Exact equality: the late wakes must show up in the steps rather than be smoothed
            // into the nominal period.
            ASSERT_EQ(t.steps[i], Nanos(t.at[i] - t.at[i - 1])) << c.rates[k] << " Hz, tick " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Executors, RatesOnSimulatedTime,
    testing::Values(RateCase{"ComputeAt100HzLoop", false, 10ms, {30.0, 100.0}},
                    RateCase{"ComputeAt500HzLoop", false, 2ms, {30.0, 100.0, 500.0}},
                    RateCase{"AsyncIoAt100HzLoop", true, 10ms, {30.0, 100.0}},
                    RateCase{"AsyncIoAt500HzLoop", true, 2ms, {30.0, 100.0, 500.0}}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.label); });

// An asynchronous-I/O node with a rate ticks in the executor's first cycle,
// then one period after each slot: a 1 Hz node ticks at 0, 1 and 2 s of a
// 2.5 s run.
TEST(AsyncExecutorRates, ARatedNodeTicksAtOnceWhenTheRunStarts) {
    auto time = std::make_shared<SimTime>();
    LateWakeTime loop_time(time, 300us);
    SharedMonitors m = make_monitors();
    m.clock = std::make_shared<SimWallClock>(time);
    RunningFlag running = make_running();
    const int64_t start = time->ns.load();
    auto at = std::make_shared<std::vector<int64_t>>();
    auto script = std::make_shared<Script>();
    // Records the simulated time of each tick.
    script->on_tick = [time, at] { at->push_back(time->ns.load()); };
    NodeList nodes;
    nodes.push_back(make_node("at_1hz", script, [](NodeRegistration& r) {
        r.rate_hz = 1.0;
        r.async_io();
    }));
    auto stopper = std::make_shared<Script>();
    stopper->on_tick = [time, start, running] {
        // The run ends once 2.5 simulated seconds have passed, after the third 1 Hz slot but
        // before a fourth.
        if (time->ns.load() >= start + Nanos(2500ms).count()) running->store(false, std::memory_order_release);
    };
    nodes.push_back(make_node("stopper", stopper));

    Console console;
    NodeList back = async_thread_main(std::move(nodes), running, 10ms, m, loop_time);
    console.take();
    ASSERT_EQ(back.size(), 2u);
    ASSERT_EQ(at->size(), 3u);
    // The first tick comes at the very start, before any sleep has moved time.
    EXPECT_EQ(at->at(0), start);
    for (size_t i = 1; i < at->size(); ++i) {
        // On the grid, never before its slot by more than half a cycle.
        EXPECT_GE(at->at(i) - start, Nanos(1s).count() * static_cast<int64_t>(i) - Nanos(5ms).count());
        // The 300 µs late wakes keep each tick well inside one cycle after its slot.
        EXPECT_LT(at->at(i) - start, Nanos(1s).count() * static_cast<int64_t>(i) + Nanos(10ms).count());
    }
}

// --- events

struct EventTest : testing::Test {
    // Both names are registered: "other" is the compute node used in the hand-back test.
    SharedMonitors m = make_monitors({"ev", "other"});
    RunningFlag running = make_running();
    // A topic of its own per test, so notifications of another test cannot reach this one's
    // watchers.
    std::string topic = unique_name("evtopic");

    // Waits until the watcher of `topic` is registered; the probe notification
    // gives one tick.
    void wait_registered(const std::shared_ptr<std::atomic<int>>& ticks) {
        // notify_event_registered reports whether a watcher is registered for the topic; the loop
        // repeats it until one is.
        ASSERT_TRUE(eventually([&] { return notify_event_registered(topic); }));
        ASSERT_TRUE(eventually([&] { return ticks->load() == 1; }));
    }
};

TEST_F(EventTest, EverySendGivesOneTick) {
    auto t = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    NodeList nodes;
    nodes.push_back(make_node("ev", counting(t, [t, release] {
                                  // The counter reads 2 during the second tick, which then waits
                                  // for the release.
                                  if (t->load() == 2) {
                                      while (!release->load()) std::this_thread::sleep_for(1ms);
                                  }
                              }),
                              [&](NodeRegistration& r) { r.on(topic); }));
    Console console;
    auto e = EventExecutor::start(std::move(nodes), running, m);
    wait_registered(t);
    notify_event(topic);  // tick 2 blocks until released
    ASSERT_TRUE(eventually([&] { return t->load() == 2; }));
    // Five sends while tick 2 is still running: they must all be kept, not merged into one.
    for (int i = 0; i < 5; ++i) notify_event(topic);  // a burst while ticking
    release->store(true);
    // The probe tick, the blocked tick and one tick per send of the burst: 1 + 1 + 5 = 7.
    ASSERT_TRUE(eventually([&] { return t->load() == 7; }));
    std::this_thread::sleep_for(20ms);
    // After a quiet 20 ms no extra tick has come: each send gave exactly one.
    EXPECT_EQ(t->load(), 7);
    running->store(false);
    const auto stop_start = std::chrono::steady_clock::now();
    NodeList back = e->stop();
    // The watcher stops promptly once the run flag is cleared.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 3s);
    console.take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].info->metrics.total_ticks, 7u);
    EXPECT_TRUE(has_line_with(console.out, "[Event] Started 1 event watcher threads"));
    EXPECT_TRUE(has_line_with(console.out, fmt::format("[Event] Watcher for 'ev' watching topic '{}'", topic)));
    EXPECT_TRUE(has_line_with(console.out, "[Event] Watcher for 'ev' stopped after 7 ticks"));
    EXPECT_TRUE(has_line_with(console.out, "[Event] Stopped (1 nodes returning to scheduler)"));
}

TEST_F(EventTest, SendsMadeAsSoonAsStartReturnsAreNotMissed) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    nodes.push_back(make_node("ev", counting(t), [&](NodeRegistration& r) { r.on(topic); }));
    Console console;
    auto e = EventExecutor::start(std::move(nodes), running, m);
    // No probe here, so exactly the three sends must each give a tick, even those made before the
    // watcher's thread has started.
    for (int i = 0; i < 3; ++i) notify_event(topic);  // the watcher may not run yet
    ASSERT_TRUE(eventually([&] { return t->load() == 3; }));
    running->store(false);
    (void)e->stop();
    console.take();
}

TEST_F(EventTest, NotificationsWaitOutABackOffAndAreThenHandledOneByOne) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    // When each tick started, by its number.
    auto started = std::make_shared<std::array<std::atomic<int64_t>, 8>>();
    nodes.push_back(make_node("ev", counting(t, [t, started] {
                                  const int n = t->load();
                                  if (n < 8) (*started)[n] = std::chrono::steady_clock::now().time_since_epoch().count();
                                  // Tick 2 fails, which starts the skip policy's 200 ms cool-down.
                                  if (n == 2) throw std::runtime_error("cool down");
                              }),
                              [&](NodeRegistration& r) {
                                  r.on(topic);
                                  // Failures lead to skipping with a 200 ms back-off.
                                  r.failure_policy = FailurePolicy::skip(1, WideDuration::from_nanos(200ms));
                              }));
    nodes.back().skip_next = true;  // consumed by the first notification
    Console console;
    auto e = EventExecutor::start(std::move(nodes), running, m);
    // The probe notification is taken up by the skip and gives no tick.
    ASSERT_TRUE(eventually([&] { return notify_event_registered(topic); }));  // skipped
    notify_event(topic);                                                       // tick 1
    ASSERT_TRUE(eventually([&] { return t->load() == 1; }));
    notify_event(topic);  // tick 2 fails: 200 ms cool-down
    ASSERT_TRUE(eventually([&] { return t->load() == 2; }));
    // Three sends during the cool-down wait it out and then run as three separate ticks.
    for (int i = 0; i < 3; ++i) notify_event(topic);
    ASSERT_TRUE(eventually([&] { return t->load() == 5; }));
    // Held back: the next tick came no sooner than the cool-down after the
    // failed one.
    EXPECT_GE(std::chrono::nanoseconds((*started)[3] - (*started)[2]), 200ms);
    running->store(false);
    NodeList back = e->stop();
    console.take();
    // Five ticks, the failed one included, and that one error.
    EXPECT_EQ(back.at(0).info->metrics.total_ticks, 5u);
    EXPECT_EQ(back.at(0).info->metrics.errors_count, 1u);
    EXPECT_FALSE(back.at(0).skip_next);
    EXPECT_TRUE(has_line_with(console.out, "[Event] Watcher for 'ev' stopped after 4 ticks"));
}

TEST_F(EventTest, NodesThatCannotBeWatchedAreHandedBack) {
    auto t = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    // A compute node given to the event executor is not watched; it only goes back with the
    // others.
    nodes.push_back(make_node("other", counting(t), [](NodeRegistration& r) { r.compute(); }));
    nodes.push_back(make_node("ev", counting(t), [&](NodeRegistration& r) { r.on(topic); }));
    Console console;
    auto e = EventExecutor::start(std::move(nodes), running, m);
    // The run is ended at once, and no notification is ever sent.
    running->store(false);
    NodeList back = e->stop();
    console.take();
    ASSERT_EQ(back.size(), 2u);
    // The watched node comes back first, then the one that was skipped.
    EXPECT_EQ(back[0].node_name(), "ev");
    EXPECT_EQ(back[1].node_name(), "other");
    EXPECT_TRUE(has_line_with(console.out, "[Event] Warning: node 'other' has non-Event execution class, skipping"));
    EXPECT_TRUE(has_line_with(console.out, "[Event] Started 1 event watcher threads"));
    // Neither node ticked: without notifications the watcher has nothing to run.
    EXPECT_EQ(t->load(), 0);
}

TEST_F(EventTest, IdleWatchersStopPromptly) {
    NodeList nodes;
    std::vector<std::string> topics;
    for (int i = 0; i < 3; ++i) {
        // A separate topic per watcher, none of them ever notified.
        topics.push_back(unique_name("idle"));
        nodes.push_back(make_node("ev" + std::to_string(i), std::make_shared<Script>(),
                                  [&](NodeRegistration& r) { r.on(topics.back()); }));
    }
    Console console;
    auto e = EventExecutor::start(std::move(nodes), running, m);
    std::this_thread::sleep_for(150ms);  // long enough for the wait time-out to grow
    running->store(false);
    const auto start = std::chrono::steady_clock::now();
    NodeList back = e->stop();
    // Well within the executor's 3 s limit for joining a watcher, which a
    // watcher that did not stop would run into; wide for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(back.size(), 3u);
}

// --- stopping

// A node without a rate ticks in its executor's first cycle; the executor
// then waits out a period of 1000 s, which a stop ends at once: stop() has
// the node back, no thread is left behind.
struct StopCase {
    const char* label;
    // Starts the executor under test from the launchers built for the fake host.
    std::function<std::unique_ptr<Executor>(const ExecutorLaunchers&, NodeList, RunningFlag, SharedMonitors)> start;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopDuringALongWait : public testing::TestWithParam<StopCase> {};

TEST_P(StopDuringALongWait, ReturnsTheNodeAtOnce) {
    FakeHost host;
    // The built-in launchers, pointed at the fake host's paths instead of the real system's.
    const ExecutorLaunchers launchers = ExecutorLaunchers::builtin(host.paths());
    SharedMonitors m = make_monitors({"long"});
    RunningFlag running = make_running();
    auto ticked = std::make_shared<std::atomic<bool>>(false);
    auto script = std::make_shared<Script>();
    script->on_tick = [ticked] { ticked->store(true, std::memory_order_release); };
    NodeList nodes;
    // No execution class is set here; each case's launcher decides where the node goes.
    nodes.push_back(make_node("long", script));
    Console console;
    std::unique_ptr<Executor> e = GetParam().start(launchers, std::move(nodes), running, m);
    ASSERT_NE(e, nullptr);
    // Waits for the first tick, after which the executor sits in its 1000 s wait.
    ASSERT_TRUE(eventually([&] { return ticked->load(std::memory_order_acquire); }));
    std::this_thread::sleep_for(20ms);  // into the wait
    running->store(false, std::memory_order_release);
    NodeList back = e->stop();
    console.take();
    EXPECT_EQ(back.size(), 1u);
    // No line saying that a thread did not exit within its time limit: the stop did not have to
    // give up on a join.
    EXPECT_FALSE(has_line_with(console.out, "did not exit within")) << testing::PrintToString(console.out);
}

INSTANTIATE_TEST_SUITE_P(
    Executors, StopDuringALongWait,
    testing::Values(StopCase{"RealTimeChain",
                             [](const ExecutorLaunchers& l, NodeList nodes, RunningFlag running, SharedMonitors m) {
                                 std::vector<NodeList> chains;
                                 // A one-chain real-time pool holding the test's lone node.
                                 chains.push_back(std::move(nodes));
                                 // Empty CPU request. A failure to start shows up both in this
                                 // expectation and as nullptr, which the test asserts against.
                                 auto started = l.rt(chains, std::move(running), 1000s, std::move(m), {});
                                 EXPECT_TRUE(started.ok());
                                 return started.ok() ? std::move(started).value() : nullptr;
                             }},
                    StopCase{"Compute",
                             [](const ExecutorLaunchers& l, NodeList nodes, RunningFlag running, SharedMonitors m) {
                                 return l.compute(std::move(nodes), std::move(running), 1000s, std::move(m));
                             }},
                    StopCase{"AsyncIo",
                             [](const ExecutorLaunchers& l, NodeList nodes, RunningFlag running, SharedMonitors m) {
                                 return l.async_io(std::move(nodes), std::move(running), 1000s, std::move(m));
                             }}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

// --- a tick that hangs beside other nodes of its executor

// The owner's side of a hand-off: a node no pool thread claimed is recalled,
// a claimed one whose tick has not come back is let go of (its thread keeps
// it: give_back refuses it), one given back comes home.
TEST(TickHandoff, LetsGoOnlyOfTheTicksThatHaveNotComeBack) {
    NodeList nodes;
    // Four nodes: one given back, one whose tick hangs, one handed out but never claimed, and one
    // never handed out.
    for (const char* name : {"back", "hung", "unclaimed", "home"}) nodes.push_back(make_node(name, std::make_shared<Script>()));
    TickHandoff h(std::move(nodes));
    // Only the first three are handed out. "home" stays with the owner.
    for (size_t i : {0u, 1u, 2u}) h.hand_out(i);
    ASSERT_TRUE(h.claim(0));
    ASSERT_TRUE(h.claim(1));
    // A tick already claimed cannot be claimed a second time.
    EXPECT_FALSE(h.claim(1));  // one thread per tick
    TickResult back;
    back.index = 0;
    // Index 0's tick came back, so its result goes to the owner.
    ASSERT_TRUE(h.give_back(back));

    std::vector<TickResult> results;
    // Only the claimed node that has not come back is let go of and named. The given-back result
    // is moved into `results`.
    EXPECT_EQ(h.let_go(results), std::vector<std::string>{"hung"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].index, 0u);
    // The unclaimed hand-out was recalled, so a late claim fails.
    EXPECT_FALSE(h.claim(2));  // recalled
    TickResult late;
    late.index = 1;
    late.duration = 5s;
    // A tick returning after let_go is refused, because its node now belongs to its thread.
    EXPECT_FALSE(h.give_back(late));
    // The refused result is left untouched for its caller to deal with.
    EXPECT_EQ(late.duration, 5s);  // left to the caller
    NodeList home = h.take_home();
    std::vector<std::string> names;
    for (const auto& n : home) names.push_back(n.node_name());
    // The nodes the owner still has, in index order; the hung one is missing.
    EXPECT_EQ(names, (std::vector<std::string>{"back", "unclaimed", "home"}));
    // The hung node still sits in the hand-off, reachable by its index for the thread that holds
    // it.
    EXPECT_EQ(h.node(1).node_name(), "hung");  // still its thread's
}

struct HangCase {
    const char* label;
    bool async_io;
};

class AHungTick : public testing::TestWithParam<HangCase> {};

// One node's tick hangs until the test lets it go; three others share its
// executor. The run ends with an emergency stop's safe-state requests queued
// for every node: the three others enter their safe state at once, while the
// hung tick goes on, and come back from stop() (which waits 3 s for that
// tick); the hung node alone stays with its thread, which gives it back -
// safed once, shut down once, its tick counted as failed - when the tick
// returns.
TEST_P(AHungTick, HoldsOnlyItsOwnNode) {
    const std::vector<std::string> names{"a", "hung", "b", "c"};
    SharedMonitors m = make_monitors(names);
    // Where a node that was let go of goes when its thread finally gives it back.
    m.late_returns = std::make_shared<LateReturns>();
    RunningFlag running = make_running();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hanging = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, std::shared_ptr<std::atomic<int>>> ticks, safed, shut;
    NodeList nodes;
    for (const std::string& name : names) {
        // Ticks, safe-state entries and shutdowns counted per node.
        for (auto* counts : {&ticks, &safed, &shut}) (*counts)[name] = std::make_shared<std::atomic<int>>(0);
        std::function<void()> body;
        if (name == "hung") {
            body = [t = ticks[name], hanging, release] {
                // Only the hung node's second tick hangs: the counter already reads 2 in it.
                if (t->load() != 2) return;
                hanging->store(true);
                while (!release->load()) std::this_thread::sleep_for(1ms);
            };
        }
        auto script = counting(ticks[name], body);
        script->on_safe_state = [s = safed[name]] { s->fetch_add(1); };
        script->on_shutdown = [s = shut[name]]() -> TResult<> {
            s->fetch_add(1);
            // Shutdown succeeds with an empty result.
            return {};
        };
        nodes.push_back(make_node(name, script, [&](NodeRegistration& r) {
            if (GetParam().async_io) {
                r.async_io();
            } else {
                r.compute();
            }
        }));
    }
    // True when every node except "hung" has reached `at_least` in the given counts.
    const auto others = [&](const auto& counts, int at_least) {
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n == "hung" || counts.at(n)->load() >= at_least; });
    };
    Console console;
    std::unique_ptr<Executor> e;
    if (GetParam().async_io) {
        e = AsyncExecutor::start(std::move(nodes), running, 5ms, m);
    } else {
        e = ComputeExecutor::start(std::move(nodes), running, 5ms, m);
    }
    // The hung tick has started and every other node has ticked twice.
    ASSERT_TRUE(eventually([&] { return hanging->load() && others(ticks, 2); }));
    // The same safe-state requests an emergency stop would queue, one for every node.
    for (const std::string& name : names) m.control_map->request_safe_state(name);
    running->store(false);
    // The other nodes are safed while the hung tick is still running.
    EXPECT_TRUE(eventually([&] { return others(safed, 1); }));
    NodeList back = e->stop();
    console.take();
    std::vector<std::string> returned;
    for (const auto& n : back) returned.push_back(n.node_name());
    // The three others come back in their original order, without "hung".
    EXPECT_EQ(returned, (std::vector<std::string>{"a", "b", "c"})) << testing::PrintToString(console.out);
    for (const auto& n : back) {
        EXPECT_EQ(safed[n.node_name()]->load(), 1) << n.node_name();
        // Two ticks each, the count they had when the hung tick began: none of them ticked again
        // afterwards.
        EXPECT_EQ(n.info->metrics.total_ticks, 2u) << n.node_name();
    }
    // The hung node cannot be safed while its tick runs.
    EXPECT_EQ(safed["hung"]->load(), 0);
    EXPECT_TRUE(has_line_with(console.out, "Node 'hung' is still in a tick its run has let go of"))
        << testing::PrintToString(console.out);
    EXPECT_FALSE(has_line_with(console.out, "thread did not exit within"));
    // Nothing has come back late yet: the hung node is still in its tick.
    EXPECT_FALSE(m.late_returns->any());

    // A second capture for what the hung node's thread prints after the release.
    Console late_console;
    release->store(true);
    // After the release the thread that kept the node hands it to the late returns.
    ASSERT_TRUE(eventually([&] { return m.late_returns->any(); }));
    late_console.take();
    const std::vector<RegisteredNode> late = m.late_returns->take();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].node_name(), "hung");
    EXPECT_EQ(late[0].info->metrics.failed_ticks, 1u);
    EXPECT_EQ(late[0].health.load(), NodeHealthState::Unhealthy);
    EXPECT_EQ(safed["hung"]->load(), 1);
    // Only the node that came back late was shut down, and only once. The others went back through
    // stop() without shutdown.
    for (const std::string& name : names) EXPECT_EQ(shut[name]->load(), name == "hung" ? 1 : 0) << name;
    // The hung node ticked no more after its tick returned.
    EXPECT_EQ(ticks["hung"]->load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Executors, AHungTick,
                         testing::Values(HangCase{"Compute", false}, HangCase{"AsyncIo", true}),
                         [](const testing::TestParamInfo<HangCase>& info) { return std::string(info.param.label); });

// A lone node of each executor whose tick hangs: the executor's stop leaves
// it behind at the deadline it is given, the compute coordinator (which
// ticks a lone node itself) as every other executor's thread, without the
// second's hand-over a thread that is not in a tick of its own has.
struct LoneHangCase {
    const char* label;
    // Gives the registration its execution class; only the event case uses the topic.
    std::function<void(NodeRegistration&, const std::string& topic)> place;
    // Starts the executor; only the real-time case uses the host's paths.
    std::function<std::unique_ptr<Executor>(NodeList, RunningFlag, SharedMonitors, const FakeHost&)> start;
};
void PrintTo(const LoneHangCase& c, std::ostream* os) { *os << c.label; }

class ALoneHungTick : public testing::TestWithParam<LoneHangCase> {};

TEST_P(ALoneHungTick, IsLeftBehindAtTheStopDeadline) {
    FakeHost host;
    SharedMonitors m = make_monitors({"hung"});
    m.late_returns = std::make_shared<LateReturns>();
    RunningFlag running = make_running();
    const std::string topic = unique_name("lone_hang");
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hanging = std::make_shared<std::atomic<bool>>(false);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    NodeList nodes;
    nodes.push_back(make_node("hung", counting(ticks, [hanging, release] {
                                  // Every tick of this node hangs until the release.
                                  hanging->store(true);
                                  while (!release->load()) std::this_thread::sleep_for(1ms);
                              }),
                              [&](NodeRegistration& r) { GetParam().place(r, topic); }));
    Console console;
    std::unique_ptr<Executor> e = GetParam().start(std::move(nodes), running, m, host);
    ASSERT_TRUE(eventually([&] {
        // Sent on each poll, because the event watcher ticks only on a notification. The other
        // executors tick without it.
        notify_event(topic);
        return hanging->load();
    }));
    running->store(false);
    // stop() is given a deadline 100 ms ahead.
    const StopDeadline deadline = StopDeadline::after(100ms);
    NodeList back = e->stop(deadline);
    const MonoInstant returned = mono_now();
    release->store(true);
    // Nothing comes back: the lone node is still in its tick at the deadline.
    EXPECT_TRUE(back.empty());
    // stop() did not return before the deadline.
    EXPECT_GE(returned, deadline.at);
    // The hand-over would hold it a whole second more.
    EXPECT_LT(returned, deadline.at + 500ms) << mono_since(deadline.at, returned).count();
    // Released after stop() returned, the thread hands the node to the late returns.
    EXPECT_TRUE(eventually([&] { return m.late_returns->any(); }));
    console.take();
    EXPECT_EQ(m.late_returns->take().size(), 1u);
}

// The host is unused here. The same signature as the real-time starter lets every case share one
// table.
std::unique_ptr<Executor> start_compute(NodeList n, RunningFlag running, SharedMonitors m, const FakeHost&) {
    return ComputeExecutor::start(std::move(n), std::move(running), 5ms, std::move(m));
}
std::unique_ptr<Executor> start_async_io(NodeList n, RunningFlag running, SharedMonitors m, const FakeHost&) {
    return AsyncExecutor::start(std::move(n), std::move(running), 5ms, std::move(m));
}
std::unique_ptr<Executor> start_event(NodeList n, RunningFlag running, SharedMonitors m, const FakeHost&) {
    return EventExecutor::start(std::move(n), std::move(running), std::move(m));
}
std::unique_ptr<Executor> start_rt(NodeList n, RunningFlag running, SharedMonitors m, const FakeHost& host) {
    std::vector<NodeList> chains;
    chains.push_back(std::move(n));
    // One chain, with an empty CPU request, started with the fake host's paths.
    auto started = RtExecutor::start_pool(chains, std::move(running), 5ms, std::move(m), {}, host.paths());
    EXPECT_TRUE(started.ok());
    return started.ok() ? std::unique_ptr<Executor>(std::move(started).value()) : nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Executors, ALoneHungTick,
    testing::Values(
        LoneHangCase{"Compute", [](NodeRegistration& r, const std::string&) { r.compute(); }, start_compute},
        LoneHangCase{"AsyncIo", [](NodeRegistration& r, const std::string&) { r.async_io(); }, start_async_io},
        LoneHangCase{"Event", [](NodeRegistration& r, const std::string& topic) { r.on(topic); }, start_event},
        LoneHangCase{"RealTime", [](NodeRegistration& r, const std::string&) { r.rate_hz = r.timing_rate_hz = 200.0; },
                     start_rt}),
    [](const testing::TestParamInfo<LoneHangCase>& info) { return std::string(info.param.label); });

// --- through the scheduler

TEST(ExecutorsInARun, DiagnosticLinesArePrintedOnceAnyExecutorRuns) {
    SharedMonitors m = make_monitors();
    RunningFlag running = make_running();
    Console console;
    // No nodes at all: the executor only has to run.
    auto e = EventExecutor::start({}, running, m);
    rt_diag("[Event] probe line {}", 17);
    // Only the drain thread drains while the executor runs: wait for it to
    // have passed the line, however late a loaded machine runs it.
    const uint64_t appended = rt_diag_ring().head();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (rt_diag_ring().drained() < appended && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    // Fails if the drain thread never passed the line within 30 s.
    EXPECT_GE(rt_diag_ring().drained(), appended);
    running->store(false);
    (void)e->stop();
    console.take();
    // The drained line reached the console with its argument formatted in.
    EXPECT_TRUE(has_line_with(console.out, "[Event] probe line 17")) << testing::PrintToString(console.out);
}

TEST(ExecutorsInARun, EveryClassTicksOnItsExecutorAndEveryNodeShutsDownOnce) {
    FakeHost host;
    Scheduler sched;
    sched.platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
    // When the platform has capabilities, memory locking is marked as not possible for this run.
    if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
    const std::string topic = unique_name("run_ev");
    std::map<std::string, std::shared_ptr<Script>> scripts;
    std::map<std::string, std::shared_ptr<std::string>> threads;
    // Atomic counters, because the sender thread reads them while the nodes tick on the executors'
    // threads.
    std::map<std::string, std::shared_ptr<std::atomic<int>>> ticked;  // read while the run goes on
    auto add = [&](const std::string& name, const std::function<void(NodeRegistration&)>& setup) {
        auto thread = std::make_shared<std::string>();
        auto script = std::make_shared<Script>();
        auto count = std::make_shared<std::atomic<int>>(0);
        script->on_tick = [thread, count] {
            char buf[16] = {};
            // Records the name of the thread running the tick. 16 bytes hold a Linux thread name
            // and its terminating NUL.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            *thread = buf;
            count->fetch_add(1, std::memory_order_release);
        };
        NodeRegistration reg(std::make_unique<ScriptedNode>(name, script));
        setup(reg);
        ASSERT_TRUE(reg.validate().ok());
        sched.add_configured(std::move(reg));
        scripts[name] = script;
        threads[name] = thread;
        ticked[name] = count;
    };
    // One node per execution class: real-time chain, compute, asynchronous I/O, event, and "main"
    // with no class set.
    add("rt", [](NodeRegistration& r) { r.rate_hz = r.timing_rate_hz = 200.0; });
    add("cpu", [](NodeRegistration& r) { r.compute(); });
    add("io", [](NodeRegistration& r) { r.async_io(); });
    add("ev", [&](NodeRegistration& r) { r.on(topic); });
    add("main", [](NodeRegistration&) {});
    // Events every 5 ms until every node has ticked, which ends the run, however
    // late a loaded machine starts the executors; the bounds only end a run in
    // which a node never ticks.
    std::thread sender([&] {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        const auto all_ticked = [&] {
            return std::all_of(ticked.begin(), ticked.end(),
                               [](const auto& t) { return t.second->load(std::memory_order_acquire) > 0; });
        };
        while (!all_ticked() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
            notify_event(topic);
        }
        sched.run_state.running()->store(false, std::memory_order_release);
    });
    Console console;
    // A 120 s limit, so a run that never stops still ends.
    const bool ok = sched.run_with_filter(std::nullopt, 120s).ok();
    // Joined before the captured output and the scripts are read, so the sender no longer touches
    // them.
    sender.join();
    console.take();
    ASSERT_TRUE(ok);
    for (auto& [name, script] : scripts) {
        EXPECT_GT(script->ticks, 0) << name;
        EXPECT_EQ(script->shutdowns, 1) << name;
    }
    EXPECT_EQ(*threads["rt"], "tavik-rt");
    // A prefix test: compute threads all carry the same start of name.
    EXPECT_EQ(threads["cpu"]->rfind("tavik-compute", 0), 0u) << *threads["cpu"];
    EXPECT_EQ(*threads["io"], "tavik-aio-pool");
    EXPECT_EQ(*threads["ev"], "tavik-event-ev");
    // All five nodes are back in the scheduler after the run.
    EXPECT_EQ(sched.nodes.size(), 5u);
}

// A thread that a loaded machine runs only long after its executor made it:
// here its body starts 1 s late, more than three of its node's 300 ms
// watchdog time-outs. Its executor's start waits for it, so the run's
// watchdog counts from when the node could tick: no emergency stop, the node
// ticks. Each case puts the watched node on an executor
// whose threads start late.
template <class T>
ExecutorThread<T> start_late(std::string name, std::function<T()> body) {
    // The thread exists at once, but its body only starts one second later.
    return ExecutorThread<T>::spawn(std::move(name), [body = std::move(body)] {
        std::this_thread::sleep_for(1s);
        return body();
    });
}

struct LateStartCase {
    const char* label;
    // Replaces one of the built-in launchers with one whose threads start late.
    std::function<void(ExecutorLaunchers&, const sys::HostPaths&)> launch_late;
    std::function<void(NodeRegistration&, const std::string& topic)> place;
};
void PrintTo(const LateStartCase& c, std::ostream* os) { *os << c.label; }

class ALateThread : public testing::TestWithParam<LateStartCase> {};

TEST_P(ALateThread, IsNotCaughtByItsNodesWatchdogBeforeItRuns) {
    FakeHost host;
    Scheduler sched;
    sched.platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
    GetParam().launch_late(sched.platform.executor_launchers, host.paths());
    if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
    const std::string topic = unique_name("late_ev");
    auto ticks = std::make_shared<std::atomic<int>>(0);
    NodeRegistration watched(std::make_unique<ScriptedNode>("watched", counting(ticks)));
    // Three of these 300 ms time-outs fit inside the thread's one-second late start.
    watched.watchdog = 300ms;
    GetParam().place(watched, topic);
    ASSERT_TRUE(watched.validate().ok());
    sched.add_configured(std::move(watched));
    // Sends the watched node's events; ends the run once it has ticked ten
    // times (the limit only ends a run in which it never does).
    auto main = std::make_shared<Script>();
    // The "main" node notifies the topic every time it ticks and ends the run once the watched
    // node has ticked ten times. It captures the scheduler and counter by reference; both outlive
    // the run.
    main->on_tick = [&] {
        notify_event(topic);
        if (ticks->load() >= 10) sched.run_state.running()->store(false, std::memory_order_release);
    };
    NodeRegistration sender(std::make_unique<ScriptedNode>("main", main));
    ASSERT_TRUE(sender.validate().ok());
    sched.add_configured(std::move(sender));
    Console console;
    // The 60 s limit only ends a run in which the watched node never ticks.
    ASSERT_TRUE(sched.run_with_filter(std::nullopt, 60s).ok());
    console.take();
    EXPECT_GE(ticks->load(), 10);
    // The watchdog never latched an emergency stop.
    EXPECT_FALSE(sched.monitors.safety->emergency_stop_latched());
    // No report of a node missing three time-outs in a row.
    EXPECT_FALSE(has_line_with(console.out, "(3x timeout)")) << testing::PrintToString(console.out);
}

INSTANTIATE_TEST_SUITE_P(
    Executors, ALateThread,
    testing::Values(
        LateStartCase{"EventWatcher",
                      [](ExecutorLaunchers& l, const sys::HostPaths&) {
                          // The event launcher starts each watcher's thread through start_late.
                          l.event = [](NodeList nodes, RunningFlag running, SharedMonitors m) {
                              return std::unique_ptr<Executor>(EventExecutor::start(
                                  std::move(nodes), std::move(running), std::move(m), start_late<RegisteredNode>));
                          };
                      },
                      [](NodeRegistration& r, const std::string& topic) { r.on(topic); }},
        LateStartCase{"RealTimeChain",
                      [](ExecutorLaunchers& l, const sys::HostPaths& paths) {
                          // The real-time launcher starts its chain threads through start_late and
                          // passes a start failure on as an error.
                          l.rt = [paths](std::vector<NodeList>& chains, RunningFlag running, Nanos period,
                                         SharedMonitors m, RtCpuRequest cpus) -> TResult<std::unique_ptr<Executor>> {
                              auto started = RtExecutor::start_pool(chains, std::move(running), period, std::move(m),
                                                                    std::move(cpus), paths, start_late<NodeList>);
                              if (!started.ok()) return err(std::move(started).error());
                              return std::unique_ptr<Executor>(std::move(started).value());
                          };
                      },
                      [](NodeRegistration& r, const std::string&) { r.rate_hz = r.timing_rate_hz = 100.0; }}),
    [](const testing::TestParamInfo<LateStartCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavik::test
