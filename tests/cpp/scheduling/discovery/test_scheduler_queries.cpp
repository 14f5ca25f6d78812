// What the scheduler tells outside tools and its callers: the JSON registry
// (documents, path, a planted link, removal), the status text, the node list
// and the per-node metrics.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "scheduler_fixture.hpp"
#include "scheduling/discovery/json_registry.hpp"
#include "support/test_env.hpp"
#include "topic/node_registry.hpp"

namespace tavik {
namespace {

using namespace test;

// HOME points at a directory of the test's own while alive.
struct PrivateHome {
    // The member order matters: home is declared before dir, so home is constructed first and dir
    // can bind to home.path().
    TempDir home{"home"};
    const std::filesystem::path& dir = home.path();
    std::string previous;
    // Saves the old HOME before setenv replaces it (the 1 asks setenv to overwrite), so the
    // destructor can put it back; an unset HOME is saved as the empty string.
    PrivateHome() {
        previous = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", dir.c_str(), 1);
    }
    ~PrivateHome() { ::setenv("HOME", previous.c_str(), 1); }
    // This is the path the registry functions should resolve to under this HOME; the tests compare
    // against it or read it.
    std::filesystem::path registry() const { return dir / ".tavik_registry.json"; }
};

TEST(JsonRegistry, Documents) {
    // The fields are, in order: name, priority, publishers, subscribers, state, health,
    // error_count and tick_count, as the expected JSON for cam at the snapshot check shows.
    RegistryNode a{"cam", 3, {{"image", "Image"}}, {}, "Running", "Healthy", 0, 42};
    RegistryNode b{"quoted\"node", 0, {}, {{"image", "Image"}, {"cmd", "CmdVel"}}, "Error: bad \"x\"", "Critical", 11, 7};
    // Without a snapshot time there is no last_snapshot key, and each node carries only name,
    // priority, publishers and subscribers. A quote inside a name comes out as \".
    EXPECT_EQ(json_registry_document(7, "Sched", "/w", std::nullopt, {a, b}),
              "{\n"
              "  \"pid\": 7,\n"
              "  \"scheduler_name\": \"Sched\",\n"
              "  \"working_dir\": \"/w\",\n"
              "  \"nodes\": [\n"
              "    {\"name\": \"cam\", \"priority\": 3, \"publishers\": [{\"topic\": \"image\", \"type\": \"Image\"}], "
              "\"subscribers\": []},\n"
              "    {\"name\": \"quoted\\\"node\", \"priority\": 0, \"publishers\": [], \"subscribers\": [{\"topic\": "
              "\"image\", \"type\": \"Image\"}, {\"topic\": \"cmd\", \"type\": \"CmdVel\"}]}\n"
              "  ]\n"
              "}");
    // With a time, last_snapshot is written just before nodes. Each node gains state, health,
    // error_count and tick_count between priority and publishers.
    const std::string snapshot = json_registry_document(7, "Sched", "/w", 1700000000, {a, b});
    EXPECT_NE(snapshot.find("  \"last_snapshot\": 1700000000,\n  \"nodes\": [\n    {\"name\": \"cam\", \"priority\": 3, "
                            "\"state\": \"Running\", \"health\": \"Healthy\", \"error_count\": 0, \"tick_count\": 42, "
                            "\"publishers\": [{\"topic\": \"image\", \"type\": \"Image\"}], \"subscribers\": []},\n"),
              std::string::npos);
    // Parsing it back proves that the escaped quotes in b's state round-trip to the original text.
    const auto parsed = nlohmann::json::parse(snapshot);
    EXPECT_EQ(parsed["nodes"][1]["state"], "Error: bad \"x\"");
    // An empty node list still writes the nodes array, with an empty line between its brackets.
    EXPECT_EQ(json_registry_document(1, "S", "/", 5, {}), "{\n  \"pid\": 1,\n  \"scheduler_name\": \"S\",\n  "
                                                         "\"working_dir\": \"/\",\n  \"last_snapshot\": 5,\n  "
                                                         "\"nodes\": [\n\n  ]\n}");
    EXPECT_TRUE(nlohmann::json::accept(json_registry_document(1, "S", "/", std::nullopt, {})));
}

// Bad bytes become U+FFFD (EF BF BD). A lone 0xFF gives one replacement, a three-byte sequence cut
// after two bytes gives one, and an encoded surrogate gives three, one per byte.
TEST(JsonRegistry, LossyWorkingDirectory) {
    EXPECT_EQ(utf8_lossy("plain/é"), "plain/é");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");  // one replacement for a cut sequence
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// The path is taken from HOME when it is called, so it follows the PrivateHome set just before.
TEST(JsonRegistry, PathFollowsTheHomeDirectory) {
    PrivateHome home;
    EXPECT_EQ(json_registry_path(), home.registry());
}

// Pairs the health word expected in the snapshot with the change to a node that should produce it.
struct HealthCase {
    const char* expected;
    std::function<void(RegisteredNode&)> set;
};

// Examples of each health word: errors_count 4 gives Error, 11 gives Critical, a 150 ms average
// tick or a single failed tick gives Warning, and a node without info gives Unknown.
TEST(JsonRegistry, SnapshotHealthWords) {
    PrivateHome home;
    SimScheduler s;
    s.sched.settings.verbose = false;
    const std::vector<HealthCase> cases = {
        {"Healthy", [](RegisteredNode&) {}},
        {"Error", [](RegisteredNode& n) { n.info->metrics.errors_count = 4; }},
        {"Critical", [](RegisteredNode& n) { n.info->metrics.errors_count = 11; }},
        {"Warning", [](RegisteredNode& n) { n.info->metrics.avg_tick_duration_ms = 150.0; }},
        {"Warning", [](RegisteredNode& n) { n.info->metrics.failed_ticks = 1; }},
        {"Isolated", [](RegisteredNode& n) { n.health.store(NodeHealthState::Isolated); }},
        {"Unknown", [](RegisteredNode& n) { n.info.reset(); }},
    };
    // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (size_t i = 0; i < cases.size(); ++i) s.add("n" + std::to_string(i));
#pragma GCC diagnostic pop
    // Case i changes node i; this relies on the nodes being added in the same order as the cases.
    for (size_t i = 0; i < cases.size(); ++i) cases[i].set(s.sched.nodes[i]);
    s.sched.snapshot_state_to_registry();
    const auto doc = nlohmann::json::parse(read_file(home.registry()));
    ASSERT_EQ(doc["nodes"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(doc["nodes"][i]["health"], cases[i].expected) << i;
    // Node 6 has no info, so its state also falls back to Unknown and its tick count to 0.
    EXPECT_EQ(doc["nodes"][6]["state"], "Unknown");
    EXPECT_EQ(doc["nodes"][6]["tick_count"], 0);
    EXPECT_EQ(doc["pid"], ::getpid());
    EXPECT_TRUE(doc.contains("last_snapshot"));
    // The registry file must be readable and writable by its owner only, mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat(home.registry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The registry is written while a run is going and deleted when the run ends.
TEST(JsonRegistry, ARunWritesItAndRemovesItAtTheEnd) {
    PrivateHome home;
    SimScheduler s;
    s.sched.settings.name = "registry_run";
    auto n = s.add("worker");
    std::optional<nlohmann::json> seen;
    // The file is parsed at the first tick only, which proves it exists while the nodes are
    // ticking.
    n->on_tick = [&] {
        if (!seen) seen = nlohmann::json::parse(read_file(home.registry()));
    };
    {
        Console quiet;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, 30ms).ok());
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["scheduler_name"], "registry_run");
    EXPECT_EQ((*seen)["nodes"][0]["name"], "worker");
    // A run's document has no last_snapshot key; only snapshot_state_to_registry adds one.
    EXPECT_FALSE(seen->contains("last_snapshot"));
    EXPECT_FALSE(std::filesystem::exists(home.registry()));
}

// A symlink planted at the registry path, pointing at another file, must be replaced, not written
// through.
TEST(JsonRegistry, APlantedLinkIsNotFollowed) {
    PrivateHome home;
    const auto victim = home.dir / "victim";
    { std::ofstream(victim) << "keep"; }
    // create_symlink(target, link): the registry path becomes a link to victim.
    std::filesystem::create_symlink(victim, home.registry());
    SimScheduler s;
    s.add("n");
    {
        Console quiet;
        s.sched.update_json_registry();
    }
    // The victim's contents are unchanged, so the write replaced the link instead of following it.
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(home.registry()));
    EXPECT_TRUE(nlohmann::json::accept(read_file(home.registry())));
    // A link at a temporary name is never used either.
    s.sched.remove_json_registry();
    // Removal deletes the entry at the registry path without touching the file the old link
    // pointed at.
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(home.registry()));
}

// The file is deleted and recreated with other contents, so what sits at the path is no longer the
// file this scheduler wrote.
TEST(JsonRegistry, OnlyTheFileThisSchedulerWroteIsRemoved) {
    PrivateHome home;
    SimScheduler s;
    s.sched.update_json_registry();
    // Another scheduler replaced it since.
    std::filesystem::remove(home.registry());
    { std::ofstream(home.registry()) << "{\"pid\": 1}"; }
    s.sched.remove_json_registry();
    // remove_json_registry leaves the replacement exactly as it was written.
    EXPECT_EQ(read_file(home.registry()), "{\"pid\": 1}");
}

// --- status text, node list and metrics

const std::string kEq(66, '=');
// The status text is made of sections separated by 66-character rules: '=' at the start and end,
// '-' between sections.
const std::string kDash(66, '-');

// With no capabilities the Platform line says they were not detected and there is no RT Features
// section. Only Real-time Mode and Error Handling are checked.
TEST(SchedulerStatus, BareScheduler) {
    SimScheduler s;
    s.sched.settings.name = "bare";
    s.sched.platform.capabilities.reset();
    EXPECT_EQ(s.sched.status(), kEq + "\nSCHEDULER STATUS: bare\n" + kEq + "\nPlatform: (capabilities not detected)\n" +
                                    kDash + "\nExecution Mode:\n  [x] Real-time Mode\n" + kDash +
                                    "\nSafety Features:\n  [ ] Safety Monitor\n  [ ] BlackBox Recorder\n  [x] Error "
                                    "Handling\n  [ ] budget Enforcement (RT nodes)\n" + kEq);
}

TEST(SchedulerStatus, FullStatus) {
    SimScheduler s;
    s.sched.settings.name = "robot";
    RuntimeCapabilities caps;
    caps.kernel_version = "Linux version 6.1.0-rt";
    caps.cpus.total = 8;
    caps.numa_nodes = 1;
    caps.preempt_rt = true;
    caps.can_set_rt_priority = true;
    caps.fifo_priority_max = 99;
    caps.memlock_ok = false;
    // 8 MiB plus 5 bytes is shown as limit=8MB, so the remainder is dropped.
    caps.memlock_limit_bytes = 8 * 1048576 + 5;
    caps.cpus.isolated = {2, 3};
    s.sched.platform.capabilities = caps;
    s.add("cam", [](NodeRegistration& r) { r.budget = 1ms; });
    s.add("lidar");
    s.add("imu");
    s.sched.finalize_and_init();
    // The capabilities are assigned again after finalize_and_init, so status() reports exactly
    // these values whatever the init left.
    s.sched.platform.capabilities = caps;
    // Degradations are listed in this order with the tags HIGH, MED and LOW. MED and LOW get an
    // extra space so the feature names line up.
    s.sched.platform.rt_degradations = {{RtFeature::MemoryLocking, "limit too low", DegradationSeverity::High},
                               {RtFeature::CpuAffinity, "no cpu", DegradationSeverity::Medium},
                               {RtFeature::RtPriority, "clamped", DegradationSeverity::Low}};
    // lidar is both stopped and isolated. It counts in both totals but is listed once, as STOPPED.
    s.node("lidar").stopped = true;
    s.node("lidar").health.store(NodeHealthState::Isolated);
    s.node("imu").health.store(NodeHealthState::Warning);
    // A single recorded miss for cam produces the "[WARN] 1 deadline misses" line.
    s.sched.monitors.safety->record_deadline_miss("cam");
    const std::string expected = kEq + "\nSCHEDULER STATUS: robot\n" + kEq +
                                 "\nPlatform: Linux version 6.1.0-rt (8 CPUs, 1 NUMA nodes)\n" + kDash +
                                 "\nRT Features:\n  [x] PREEMPT_RT kernel\n  [x] RT Priority (max=99)\n  [ ] Memory Lock "
                                 "(limit=8MB)\n  [x] Isolated CPUs: [2, 3]\n  [ ] Tickless CPUs (nohz_full): []\n" +
                                 kDash + "\nExecution Mode:\n  [x] Real-time Mode\n" + kDash +
                                 "\nSafety Features:\n  [x] Safety Monitor\n  [ ] BlackBox Recorder\n  [x] Error "
                                 "Handling\n  [x] budget Enforcement (RT nodes)\n" + kDash +
                                 "\nbudget / Deadline Statistics:\n  [OK] No budget overruns\n  [WARN] 1 deadline "
                                 "misses\n" + kDash +
                                 "\nNode Health:\n  1 healthy, 1 warning, 0 unhealthy, 1 isolated, 1 stopped\n    - "
                                 "lidar: STOPPED\n    - imu: WARNING\n" + kDash +
                                 "\nDegradations:\n  [HIGH] MemoryLocking: limit too low\n  [MED]  CpuAffinity: no "
                                 "cpu\n  [LOW]  RtPriority: clamped\n" + kEq;
    EXPECT_EQ(s.sched.status(), expected);
}

TEST(SchedulerStatus, HealthyNodesListAndMetrics) {
    SimScheduler s;
    s.sched.platform.capabilities.reset();
    // An order of 9 on a is meant to be seen again in a's metrics.
    s.add("a", [](NodeRegistration& r) { r.order = 9; });
    s.add("b");
    const std::string text = s.sched.status();
    // When every node is healthy, the Node Health section is a single OK line followed directly by
    // the closing rule.
    EXPECT_NE(text.find("\nNode Health:\n  [OK] All 2 nodes healthy\n" + kEq), std::string::npos);
    // node_list returns the names in the order they were added.
    EXPECT_EQ(s.sched.node_list(), (std::vector<std::string>{"a", "b"}));
    // Without info, b still appears in metrics.
    s.node("b").info.reset();
    const std::vector<NodeMetrics> m = s.sched.metrics();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "a");
    EXPECT_EQ(m[0].order, 9u);
    EXPECT_EQ(m[1].name, "b");
    EXPECT_EQ(m[1].total_ticks, 0u);
    // A node that was never timed reports the largest double as its minimum tick duration.
    EXPECT_EQ(m[1].min_tick_duration_ms, std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace tavik
