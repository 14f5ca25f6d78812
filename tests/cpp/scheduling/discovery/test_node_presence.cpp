// Presence files: the record and its exact JSON form, names that may name a
// file, the duplicate-owner warning, removal, the rules of what a scheduler
// keeps for discovery, and the refresh that rewrites every node's file about
// once a second with live counters.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "scheduler_fixture.hpp"
#include "scheduling/discovery/discovery_state.hpp"
#include "scheduling/discovery/node_name.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "support/test_env.hpp"
#include "sys/liveness.hpp"
#include "sys/shm_layout.hpp"
#include "topic/node_registry.hpp"
#include "topic/process_fixture.hpp"

namespace tavik {
namespace {

using namespace test;

// Covers the node presence record: how create fills it from this process, its exact JSON text and
// how that text is read back, and which node names may name a file. It also covers writing,
// removal and the warning about a duplicate owner. DiscoveryState is tested for its five-second
// snapshot cadence, for slots that belong to whichever registry is open, and for warning about a
// reset once per node. Scheduler tests then check that ticking rewrites each node's file about
// once a second with live counters, and that ending a run removes the file. presence_path returns
// a path only for a valid name, so this helper may be used only with names the test has already
// checked.
std::filesystem::path presence_file(const std::string& node) { return *NodePresence::presence_path(node); }

TEST(NodePresence, GoldenDocument) {
    // create fills pid, pid start time and pid namespace from this process. The expected lists
    // show "arm" as an action from "arm.goal" and "map" as a service from "map.request", with
    // nothing derived from ".goal".
    auto made = NodePresence::create("arm_ctl", "Scheduler", {{"arm.goal", "Goal"}, {"map.request", "Req"}},
                                     {{"arm.feedback", "Fb"}, {"map.response", "Resp"}, {".goal", "X"}}, 7, 30.0);
    ASSERT_TRUE(made.ok());
    NodePresence p = made.value();
    EXPECT_EQ(p.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(p.pid_start_time, sys::pid_start_time(::getpid()));
    EXPECT_EQ(p.pid_namespace, sys::own_pid_namespace());
    EXPECT_EQ(p.actions, (std::vector<std::string>{"arm"}));
    EXPECT_EQ(p.services, (std::vector<std::string>{"map"}));
    // The fields read from the process are overwritten with fixed numbers so the JSON can be
    // compared byte for byte. pop_back drops the ".goal" subscriber.
    p.start_time = 1700000000;
    p.pid = 4242;
    p.pid_start_time = 99;
    p.pid_namespace = 4026531836;
    p.subscribers.pop_back();
    p.health_status = "Healthy";
    p.tick_count = 12;
    p.error_count = 1;
    p.rt_priority = -3;
    p.budget_us = 500;
    p.rt_degradations = {"MemoryLockUnavailable(\"limit\")"};
    p.achieved_rate_hz = 29.5;
    // The golden text fixes the member order and the two-space indent, and it shows unset optional
    // members written as null.
    const std::string golden = R"json({
  "name": "arm_ctl",
  "pid": 4242,
  "scheduler": "Scheduler",
  "publishers": [
    {
      "topic_name": "arm.goal",
      "type_name": "Goal"
    },
    {
      "topic_name": "map.request",
      "type_name": "Req"
    }
  ],
  "subscribers": [
    {
      "topic_name": "arm.feedback",
      "type_name": "Fb"
    },
    {
      "topic_name": "map.response",
      "type_name": "Resp"
    }
  ],
  "start_time": 1700000000,
  "priority": 7,
  "rate_hz": 30.0,
  "pid_start_time": 99,
  "pid_namespace": 4026531836,
  "health_status": "Healthy",
  "tick_count": 12,
  "error_count": 1,
  "services": [
    "map"
  ],
  "actions": [
    "arm"
  ],
  "rt_priority": -3,
  "pinned_core": null,
  "memory_locked": false,
  "preempt_rt": false,
  "budget_us": 500,
  "deadline_us": null,
  "rt_degradations": [
    "MemoryLockUnavailable(\"limit\")"
  ],
  "achieved_rate_hz": 29.5
})json";
    EXPECT_EQ(p.to_json(), golden);
    // It reads back as itself.
    auto back = NodePresence::from_json(p.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_json(), p.to_json());
}

// A record names its writer by the start time the writer reads through
// /proc/self: pid 1 of a pid namespace without a /proc of its own (a
// container over the host's /proc, whose /proc/1 is another process), and
// its fork child that is pid 1 of a further namespace, each name their own
// start, never that of the process /proc shows as pid 1 nor the parent's.
TEST(NodePresence, PidOneOfANamespaceWithoutItsOwnProcNamesItsOwnStart) {
    // /proc/self/stat is read before create, so the start time written into the record can be
    // checked against the same process's own stat line. The record must also show pid 1.
    const auto names_itself = [] {
        std::ifstream stat("/proc/self/stat");
        std::stringstream text;
        text << stat.rdbuf();
        auto made = NodePresence::create("pid_one", std::nullopt, {}, {}, 0, std::nullopt);
        return made.ok() && made->pid == 1 && made->pid_start_time == sys::stat_start_time(text.str());
    };
    // Exit status 10 means the first pid 1 named a wrong start time. Status 20 means its forked
    // child did. kNoPidNamespace means no namespace could be created, and the test is skipped.
    const int status = run_as_pid_one([&] {
        if (!names_itself()) return 10;
        return fork_pid_one([&] { return names_itself() ? 0 : 20; });
    });
    if (status == kNoPidNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(status, 0);
}

TEST(NodePresence, AFreshRecordHasNothingFilledIn) {
    NodePresence p = NodePresence::create("n", std::nullopt, {}, {}, 0, std::nullopt).value();
    const std::string j = p.to_json();
    for (const char* member : {"\"scheduler\": null", "\"publishers\": []", "\"rate_hz\": null",
                               "\"health_status\": null", "\"tick_count\": 0", "\"error_count\": 0",
                               "\"rt_priority\": null", "\"pinned_core\": null", "\"memory_locked\": false",
                               "\"preempt_rt\": false", "\"budget_us\": null", "\"deadline_us\": null",
                               "\"rt_degradations\": []", "\"achieved_rate_hz\": null"}) {
        EXPECT_NE(j.find(member), std::string::npos) << member;
    }
    // JSON has no infinity, so an infinite rate is written as null.
    p.rate_hz = std::numeric_limits<double>::infinity();
    EXPECT_NE(p.to_json().find("\"rate_hz\": null"), std::string::npos);
    // The text ends at its closing brace, with no newline after it.
    EXPECT_EQ(j.back(), '}');
}

// One row of the node-name table. reason is the exact message validate_node_name should return, or
// nullopt when the name is accepted.
struct NameCase {
    std::string name;
    std::optional<std::string> reason;  // nothing: valid
};

class NodeNames : public testing::TestWithParam<NameCase> {};

// The same rule gates validate_node_name, create and presence_path. When create refuses a name,
// its error text shows the general format and the rejected name rather than the specific reason.
TEST_P(NodeNames, AreCheckedBeforeTheyNameAFile) {
    const NameCase& c = GetParam();
    EXPECT_EQ(validate_node_name(c.name), c.reason);
    auto made = NodePresence::create(c.name, "s", {}, {}, 0, 1.0);
    EXPECT_EQ(made.ok(), !c.reason);
    EXPECT_EQ(NodePresence::presence_path(c.name).has_value(), !c.reason);
    if (c.reason) {
        EXPECT_EQ(made.error().to_string(),
                  "Invalid input: Invalid format for 'node_name': expected 1-255 chars, alphanumeric + "
                  "underscore/hyphen/dot (a-z A-Z 0-9 _ - .), got '" + c.name + "'");
    }
}

// A name of 255 characters passes and one of 256 fails. Dots are allowed, but ".." is refused. A
// space and a slash are both invalid characters.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeNames,
    testing::Values(NameCase{"cam.front-1_v2", std::nullopt}, NameCase{std::string(255, 'n'), std::nullopt},
                    NameCase{"", "node name must not be empty"},
                    NameCase{std::string(256, 'n'), "node name too long (256 chars, max 255)"},
                    NameCase{"a..b", "node name must not contain '..'"},
                    NameCase{"a b", "node name 'a b' contains invalid characters (allowed: a-z A-Z 0-9 _ - .)"},
                    NameCase{"a/b", "node name 'a/b' contains invalid characters (allowed: a-z A-Z 0-9 _ - .)"}));

TEST(NodePresence, ReadingRules) {
    // Members that are missing take defaults, so pid_start_time is 0 and health_status is unset,
    // and the unknown member "extra" is ignored. The rejected texts are: a duplicate pid, a
    // negative pid, a publisher without type_name, a missing pid, preempt_rt given as a number,
    // text that is not JSON, and a top-level array.
    const std::string minimal =
        R"({"name":"n","pid":1,"publishers":[],"subscribers":[],"start_time":2,"priority":3,"extra":[1,2]})";
    auto p = NodePresence::from_json(minimal);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->pid_start_time, 0u);
    EXPECT_FALSE(p->health_status.has_value());
    for (const char* bad : {
             R"({"name":"n","pid":1,"pid":2,"publishers":[],"subscribers":[],"start_time":2,"priority":3})",
             R"({"name":"n","pid":-1,"publishers":[],"subscribers":[],"start_time":2,"priority":3})",
             R"({"name":"n","pid":1,"publishers":[{"topic_name":"t"}],"subscribers":[],"start_time":2,"priority":3})",
             R"({"name":"n","publishers":[],"subscribers":[],"start_time":2,"priority":3})",
             R"({"name":"n","pid":1,"publishers":[],"subscribers":[],"start_time":2,"priority":3,"preempt_rt":1})",
             "not json", "[]"}) {
        EXPECT_FALSE(NodePresence::from_json(bad).has_value()) << bad;
    }
}

// The file goes under shm_base_dir()/nodes with mode 0600. Writing it again replaces the content.
TEST(NodePresence, WriteAndRemove) {
    const std::string node = unique_name("writer");
    NodePresence p = NodePresence::create(node, "s", {}, {}, 1, 10.0).value();
    ASSERT_TRUE(p.write().ok());
    const auto path = presence_file(node);
    EXPECT_EQ(path.parent_path(), sys::shm_base_dir() / "nodes");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), p.to_json());
    p.tick_count = 5;
    ASSERT_TRUE(p.write().ok());
    EXPECT_EQ(read_file(path), p.to_json());
    // No temporary file is left beside it.
    size_t files = 0;
    // Counts the directory entries whose names contain the unique node name, so anything written
    // beside the file for this node would raise the count above one.
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.path().filename().string().find(node) != std::string::npos;
    EXPECT_EQ(files, 1u);
    ASSERT_TRUE(NodePresence::remove(node).ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a file that is already gone still reports success.
    EXPECT_TRUE(NodePresence::remove(node).ok());  // already gone
}

// Only a file this process wrote goes: one another process (or an earlier
// process with this pid) wrote for a node of the same name stays.
TEST(NodePresence, RemovingWhatThisProcessWroteLeavesOthersFiles) {
    // Each case writes the file as if some writer had made it and then asks for removal. The file
    // goes only when pid and start time match this process and the namespace either matches or is
    // 0.
    const std::string node = unique_name("mine");
    NodePresence p = NodePresence::create(node, "s", {}, {}, 1, 10.0).value();
    const auto path = presence_file(node);
    const struct {
        uint32_t pid;
        uint64_t start;
        uint32_t pid_namespace;
        bool removed;
    } cases[] = {
        {p.pid, p.pid_start_time, p.pid_namespace, true},
        {p.pid, p.pid_start_time, 0, true},                       // written before namespaces were
        {p.pid, p.pid_start_time + 1, p.pid_namespace, false},   // an earlier process with this pid
        {p.pid + 1, p.pid_start_time, p.pid_namespace, false},   // another process
        {p.pid, p.pid_start_time, p.pid_namespace + 1, false},   // a process of another pid namespace
    };
    for (const auto& c : cases) {
        NodePresence written = p;
        written.pid = c.pid;
        written.pid_start_time = c.start;
        written.pid_namespace = c.pid_namespace;
        ASSERT_TRUE(written.write().ok());
        EXPECT_TRUE(NodePresence::remove_if_written_here(node).ok());
        EXPECT_EQ(std::filesystem::exists(path), !c.removed) << c.pid << " " << c.start;
    }
    // The last case leaves its file in place, so it is removed here without checking the owner.
    ASSERT_TRUE(NodePresence::remove(node).ok());
    EXPECT_TRUE(NodePresence::remove_if_written_here(node).ok());  // none: nothing to do
}

TEST(NodePresence, AnInvalidNameNeverNamesAPath) {
    // A file where "nodes/../<name>" would point stays.
    const std::filesystem::path victim = sys::shm_base_dir() / "victim.json";
    std::filesystem::create_directories(victim.parent_path());
    { std::ofstream(victim) << "keep"; }
    // "../victim" fails name validation, so remove reports success and builds no path. The file
    // that path would point to keeps its contents.
    EXPECT_TRUE(NodePresence::remove("../victim").ok());
    EXPECT_EQ(read_file(victim), "keep");
    std::filesystem::remove(victim);
}

// Carries the child's pid to the parent. The parent waits on ready before it reads pid.
struct Started {
    std::atomic<int> ready{0};
    std::atomic<int> pid{0};
};

TEST(NodePresence, WarnsOnlyAboutAnotherLiveOwner) {
    const std::string node = unique_name("owned");
    Shared<Started> started;
    Children other;
    // The child sleeps for 10 s so that it is still alive while its pid is used as the other
    // owner.
    other.spawn([&] {
        started->pid = ::getpid();
        started->ready = 1;
        std::this_thread::sleep_for(10s);
        return 0;
    });
    ASSERT_TRUE(wait_for(started->ready, 1));
    NodePresence theirs = NodePresence::create(node, "s", {}, {}, 0, 1.0).value();
    const pid_t other_pid = started->pid;
    NodePresence mine = NodePresence::create(node, "s", {}, {}, 0, 1.0).value();
    // Writes the file as "theirs" under the given pid, start time and namespace. It then writes
    // "mine" over it and returns what that second write printed to stderr.
    const auto write_as = [&](uint32_t pid, uint64_t start, uint32_t ns = sys::own_pid_namespace()) {
        theirs.pid = pid;
        theirs.pid_start_time = start;
        theirs.pid_namespace = ns;
        EXPECT_TRUE(theirs.write().ok());
        Console console;
        EXPECT_TRUE(mine.write().ok());
        console.take();
        return console.err;
    };
    const auto warning = [&](pid_t pid) {
        return std::vector<std::string>{
            "[tavik] WARNING: node '" + node + "' already registered by PID " + std::to_string(pid) + " (this is PID " +
            std::to_string(::getpid()) +
            "). Overwriting presence file — duplicate node names cause unreliable discovery."};
    };
    // A warning is printed when the start time matches the live child, and also when the start
    // time is 0. No warning is printed when the start time differs, because the pid has been
    // reused, or when the owner is this process.
    EXPECT_EQ(write_as(static_cast<uint32_t>(other_pid), sys::pid_start_time(other_pid)), warning(other_pid));
    EXPECT_EQ(write_as(static_cast<uint32_t>(other_pid), 0), warning(other_pid));
    EXPECT_TRUE(write_as(static_cast<uint32_t>(other_pid), sys::pid_start_time(other_pid) + 1).empty());  // reused id
    EXPECT_TRUE(write_as(static_cast<uint32_t>(::getpid()), 0).empty());                              // this process
    // A writer of another pid namespace cannot be judged from here: it may
    // live, whatever its pid names here.
    EXPECT_EQ(write_as(static_cast<uint32_t>(other_pid), 1, sys::own_pid_namespace() + 1), warning(other_pid));
    (void)NodePresence::remove(node);
}

// --- what the scheduler keeps for discovery

TEST(DiscoveryState, TheRegistrySnapshotIsDueFiveSecondsAfterThePreviousOne) {
    // A snapshot becomes due once 5 s have passed since the last call that found one due. Calls
    // that return false do not reset that time. After the snapshot at 5000 ms, the next is due at
    // 10000 ms or later; the question is first asked at 12000 ms, so the one after that is due at
    // 17000 ms.
    const MonoInstant created = MonoInstant{} + 100s;
    DiscoveryState d(created);
    const struct {
        std::chrono::milliseconds at;  // since creation
        bool due;
    } cases[] = {{0ms, false}, {4999ms, false}, {5000ms, true}, {5001ms, false}, {9999ms, false}, {12000ms, true},
                 {16999ms, false}, {17000ms, true}};
    for (const auto& c : cases) EXPECT_EQ(d.snapshot_due(created + c.at), c.due) << c.at.count() << " ms";
}

// Hands out slots 0, 1, 2 and so on until next reaches kSlots, after which registration fails.
// Slot writes are ignored.
struct CountingRegistry final : SchedulerRegistry {
    std::optional<uint32_t> register_node(std::string_view, uint8_t, uint8_t, double) override {
        if (next == kSlots) return std::nullopt;
        return next++;
    }
    void write_slot(uint32_t, const NodeSlotUpdate&) override {}
    uint32_t next = 0;
};

// Without a registry, registering gives a node no slot. Opening a new registry drops the old
// registry's slots. Once every slot is taken, a node is refused a slot, and closing the registry
// clears every slot.
TEST(DiscoveryState, SlotsBelongToTheOpenRegistry) {
    DiscoveryState d;
    d.register_node("a", 0, 0, 0.0);  // no registry: no slot
    EXPECT_TRUE(d.slots().empty());
    auto first = std::make_shared<CountingRegistry>();
    d.use_registry(first);
    d.register_node("a", 0, 0, 0.0);
    d.register_node("b", 0, 0, 0.0);
    EXPECT_EQ(d.slots(), (SlotMap{{"a", 0}, {"b", 1}}));
    auto second = std::make_shared<CountingRegistry>();
    second->next = SchedulerRegistry::kSlots - 1;
    d.use_registry(second);  // the first registry's slots go with it
    EXPECT_TRUE(d.slots().empty());
    d.register_node("c", 0, 0, 0.0);
    d.register_node("d", 0, 0, 0.0);  // every slot taken
    EXPECT_EQ(d.slots(), (SlotMap{{"c", SchedulerRegistry::kSlots - 1}}));
    d.close_registry();
    EXPECT_EQ(d.registry(), nullptr);
    EXPECT_TRUE(d.slots().empty());
}

TEST(DiscoveryState, ARegistryResetIsWarnedAboutOncePerNode) {
    DiscoveryState d;
    // warn_reset_once returns true only the first time a given name is passed, and each name is
    // tracked separately.
    EXPECT_TRUE(d.warn_reset_once("a"));
    EXPECT_FALSE(d.warn_reset_once("a"));
    EXPECT_TRUE(d.warn_reset_once("b"));
    EXPECT_FALSE(d.warn_reset_once("a"));
}

// --- the refresh

struct RefreshFixture : SimScheduler {
    // One simulated scheduler with a single scripted node whose order is 4. file() returns nullopt
    // when the presence file is missing or does not parse.
    std::string node = unique_name("refreshed");
    std::shared_ptr<Script> script = add(node, [](NodeRegistration& r) { r.order = 4; });
    RefreshFixture() { sched.settings.verbose = false; }
    std::optional<NodePresence> file() const {
        const auto path = presence_file(node);
        if (!std::filesystem::exists(path)) return std::nullopt;
        return NodePresence::from_json(read_file(path));
    }
};

TEST(PresenceRefresh, CadenceCountersAndAchievedRate) {
    RefreshFixture f;
    Console quiet;
    f.sched.finalize_and_init();  // writes the first file
    ASSERT_TRUE(f.file().has_value());
    EXPECT_FALSE(f.file()->health_status.has_value());
    std::vector<uint64_t> refreshed_at;
    // total_ticks goes up on every pass, so any rewrite of the file changes its tick_count.
    // Comparing against the value read before the tick shows which ticks refreshed the file.
    for (int i = 0; i < 200; ++i) {
        f.sched.nodes[0].info->metrics.total_ticks += 1;
        const uint64_t before = f.file()->tick_count;
        f.time->advance(10ms);
        f.sched.advance_tick();
        if (f.file()->tick_count != before) refreshed_at.push_back(f.sched.run_state.tick_count());
    }
    // At 100 Hz: the first tick, then every 100th.
    EXPECT_EQ(refreshed_at, (std::vector<uint64_t>{1, 100, 200}));
    const NodePresence p = *f.file();
    EXPECT_EQ(p.tick_count, 200u);
    EXPECT_EQ(p.priority, 4u);
    EXPECT_EQ(p.health_status, "Healthy");
    ASSERT_TRUE(p.achieved_rate_hz.has_value());
    // Ticks that are 10 ms apart give an achieved rate of 100 Hz. The order of 4 given to the node
    // is reported as its priority.
    EXPECT_NEAR(*p.achieved_rate_hz, 100.0, 1e-6);
    EXPECT_EQ(p.rate_hz, 100.0);  // the scheduler's rate for a node without one
}

TEST(PresenceRefresh, ResetRegistryWarnsOnceAndStoppedNodesKeepTheirFile) {
    RefreshFixture f;
    Console console;
    f.sched.finalize_and_init();
    // A total_ticks that falls from 5000 to 12 while the node is running counts as a registry
    // reset, and the warning about it is expected exactly once. Setting the tick count to 99 makes
    // the next advance tick 100, which is a refresh tick.
    f.sched.nodes[0].info->metrics.total_ticks = 5000;
    f.sched.advance_tick();  // tick 1: refreshed
    f.sched.nodes[0].info->metrics.total_ticks = 12;
    f.sched.nodes[0].info->metrics.errors_count = 4;
    f.sched.run_state.set_tick_count(99);
    f.sched.advance_tick();  // tick 100: the count fell
    EXPECT_EQ(f.file()->health_status, "Error");
    f.sched.nodes[0].info->metrics.total_ticks = 3;
    f.sched.nodes[0].info->metrics.errors_count = 11;
    f.sched.run_state.set_tick_count(199);
    f.sched.advance_tick();  // fell again: no second warning
    EXPECT_EQ(f.file()->health_status, "Error");
    f.sched.nodes[0].info->metrics.total_ticks = 10;
    f.sched.run_state.set_tick_count(299);
    f.sched.advance_tick();
    // With 10 ticks and 11 errors the file reports Critical, while the earlier counts reported
    // Error.
    EXPECT_EQ(f.file()->health_status, "Critical");
    EXPECT_EQ(f.file()->error_count, 11u);
    f.sched.nodes[0].stopped = true;
    f.sched.nodes[0].info->metrics.total_ticks = 77;
    f.sched.run_state.set_tick_count(399);
    f.sched.advance_tick();
    // Once the node is stopped, its file is no longer rewritten. It keeps the 10 ticks of the last
    // refresh and ignores the new 77.
    EXPECT_EQ(f.file()->tick_count, 10u);  // unchanged
    console.take();
    EXPECT_EQ(std::count_if(console.err.begin(), console.err.end(),
                            [](const std::string& l) { return l.find("was reset under running node") != std::string::npos; }),
              1);
    (void)NodePresence::remove(f.node);
}

TEST(PresenceRefresh, TickOnceRefreshesWithoutARate) {
    RefreshFixture f;
    // At 0.5 Hz each call to tick_once refreshes the file. No achieved rate is recorded, and
    // rate_hz reports the configured 0.5.
    f.sched.settings.tick_rate = 0.5;  // a 2 s period: every cycle refreshes
    auto quietly = [&] {
        Console quiet;
        return f.sched.tick_once().ok();
    };
    ASSERT_TRUE(quietly());
    EXPECT_EQ(f.file()->tick_count, 1u);
    f.time->advance(2s);
    ASSERT_TRUE(quietly());
    EXPECT_EQ(f.file()->tick_count, 2u);
    EXPECT_FALSE(f.file()->achieved_rate_hz.has_value());
    EXPECT_EQ(f.file()->rate_hz, 0.5);
    (void)NodePresence::remove(f.node);
}

TEST(PresenceRefresh, TickOnceRefreshesOnceASecondWhateverItsPace) {
    RefreshFixture f;
    auto quietly = [&] {
        Console quiet;
        return f.sched.tick_once().ok();
    };
    ASSERT_TRUE(quietly());  // refreshed
    std::vector<uint64_t> refreshed_at;
    for (int i = 0; i < 2500; ++i) {  // 2.5 s at 1 kHz, the loop's rate 100 Hz
        f.time->advance(1ms);
        const uint64_t before = f.file()->tick_count;
        ASSERT_TRUE(quietly());
        if (f.file()->tick_count != before) refreshed_at.push_back(f.sched.run_state.tick_count());
    }
    // With 1 ms between calls to tick_once, the refreshes fall at ticks 1001 and 2001. That is
    // once per simulated second, whatever the pace of the calls.
    EXPECT_EQ(refreshed_at, (std::vector<uint64_t>{1001, 2001}));
    (void)NodePresence::remove(f.node);
}

TEST(PresenceRefresh, ARunWritesAndRemovesTheFiles) {
    RefreshFixture f;
    Console quiet;
    // A 50 ms run writes the file and then removes it at shutdown. The script's shutdown is called
    // exactly once.
    ASSERT_TRUE(f.sched.run_with_filter(std::nullopt, 50ms).ok());
    EXPECT_FALSE(f.file().has_value());  // removed at shutdown
    EXPECT_EQ(f.script->shutdowns, 1);
}

}  // namespace
}  // namespace tavik
