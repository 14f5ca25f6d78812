// Recording sessions on disk, replayers, and the topic side of recording and
// replay (capturing a node's topics, injecting recorded bytes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messages/control.hpp"
#include "recording_fixture.hpp"
#include "scheduling/node_recorder.hpp"
#include "scheduling/node_replayer.hpp"
#include "scheduling/recording_capture.hpp"
#include "scheduling/recording_file.hpp"
#include "scheduling/recording_manager.hpp"
#include "scheduling/replay_node.hpp"
#include "scheduling/tick_capture.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "topic/node_registry.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

using Sessions = test::RecordingDirs;

TEST_F(Sessions, NothingOnDiskListsNothing) {
    RecordingManager m;
    EXPECT_EQ(m.base_dir(), base());
    EXPECT_TRUE(m.extra_dirs().empty());
    auto names = m.list_sessions();
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
}

// base() holds two directories, a plain file and a link to a directory outside it; local() holds
// "shared" again plus "local_only". The plain file and the link are skipped, "shared" is listed
// once, and base entries come before local ones.
TEST_F(Sessions, OnlyRealDirectoriesAreSessionsEachListedOnce) {
    fs::create_directories(base() / "s1");
    fs::create_directories(base() / "shared");
    std::ofstream(base() / "plain_file") << "x";
    fs::create_directories(root() / "outside");
    fs::create_directory_symlink(root() / "outside", base() / "linked");
    fs::create_directories(local() / "shared");
    fs::create_directories(local() / "local_only");

    RecordingManager m;
    ASSERT_EQ(m.extra_dirs(), std::vector<fs::path>{".tavik/recordings"});
    auto names = m.list_sessions();
    ASSERT_TRUE(names.ok());
    std::vector<std::string> got = *names;
    ASSERT_EQ(got.size(), 3u);
    // Only the first two names, which both come from base(), are sorted; the base-then-local order
    // across directories is fixed by the manager.
    std::sort(got.begin(), got.begin() + 2);  // listing order within a directory is the system's
    EXPECT_EQ(got, (std::vector<std::string>{"s1", "shared", "local_only"}));

    // A name found only locally resolves to the relative local path, a name in both resolves to
    // base(), an unknown name falls back to base(), and "../../s1" keeps only its last component.
    EXPECT_EQ(m.find_session_dir("local_only"), fs::path(".tavik/recordings") / "local_only");
    EXPECT_EQ(m.find_session_dir("shared"), base() / "shared");
    EXPECT_EQ(m.find_session_dir("nowhere"), base() / "nowhere");
    EXPECT_EQ(m.find_session_dir("../../s1"), base() / "s1");
}

// When local() is a link to base() itself, no extra directory is added, so "s1" is listed once
// rather than twice.
TEST_F(Sessions, ALocalDirectoryThatIsTheDataDirectoryIsNotAddedTwice) {
    fs::create_directories(base() / "s1");
    fs::create_directories(root() / "work" / ".tavik");
    fs::create_directory_symlink(base(), local());
    RecordingManager m;
    EXPECT_TRUE(m.extra_dirs().empty());
    EXPECT_EQ(*m.list_sessions(), std::vector<std::string>{"s1"});
}

// The session holds nested files, a directory link and a file link, both pointing outside it.
// Deleting it returns true and removes everything under it, but the file the links point to
// survives.
TEST_F(Sessions, DeleteRemovesTheTreeButNothingALinkPointsTo) {
    const auto outside = root() / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "file") << "x";
    const auto s = base() / "run1";
    fs::create_directories(s / "nested");
    std::ofstream(s / "node@1.tavik") << "x";
    std::ofstream(s / "nested" / "deep") << "x";
    fs::create_directory_symlink(outside, s / "nested" / "link_to_outside");
    fs::create_symlink(outside / "keep" / "file", s / "file_link");

    RecordingManager m;
    auto r = m.delete_session("run1");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(*r);
    // symlink_status is used so that a leftover dangling link at the session path would still
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s)));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));

    // Deleting a session that is already gone is ok() but false, not an error.
    auto again = m.delete_session("run1");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

// Empty names, dot entries, names with a separator and absolute paths are all refused with the
// same error. "../../x" must not reach base()/x, which is checked after the loop.
TEST_F(Sessions, DeleteAcceptsOnlyOnePlainComponent) {
    fs::create_directories(base() / "x");
    RecordingManager m;
    for (const char* bad : {"", ".", "..", "../../x", "a/b", "/x"}) {
        auto r = m.delete_session(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_NE(r.error().to_string().find("single path component"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(base() / "x"));
}

// The session name is itself a link to a directory outside base(). Delete reports false instead of
// following it, and the target's contents stay.
TEST_F(Sessions, ASessionNamePlantedAsALinkIsNotDeletedThrough) {
    const auto outside = root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "x";
    fs::create_directories(base());
    fs::create_directory_symlink(outside, base() / "evil");
    RecordingManager m;
    auto r = m.delete_session("evil");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(outside / "file"));
}

// ---- replayers ---------------------------------------------------------------

NodeRecording three_snapshots(const std::string& name) {
    // Ticks 10, 20 and 30 each carry one output "out" whose single byte equals the tick, so a test
    // can tell snapshots apart by payload alone. first_tick and last_tick are set by hand to
    // match.
    NodeRecording r = NodeRecording::create(name, "1", "s");
    for (uint64_t t : {10, 20, 30}) {
        NodeTickSnapshot s;
        s.tick = t;
        s.outputs["out"] = {static_cast<uint8_t>(t)};
        r.snapshots.push_back(s);
    }
    r.first_tick = 10;
    r.last_tick = 30;
    return r;
}

// step() returns the next snapshot's outputs and repeats the last once the end is reached. Five
// steps give 10, 20, 30, 30, 30, and position stays at index 2.
TEST_F(Sessions, ReplayerStepsThroughSnapshotsAndRepeatsTheLast) {
    NodeReplayer rp(three_snapshots("n"));
    std::vector<uint8_t> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(rp.step()->at("out").at(0));
    EXPECT_EQ(seen, (std::vector<uint8_t>{10, 20, 30, 30, 30}));
    EXPECT_EQ(rp.position(), 2u);
    EXPECT_EQ(rp.current_tick(), 30u);
}

TEST_F(Sessions, SeekFindsTheFirstSnapshotAtOrAfterTheTick) {
    NodeReplayer rp(three_snapshots("n"));
    // 15 falls between 10 and 20, so seek lands on index 1, the first tick at or after it.
    rp.seek(15);
    EXPECT_EQ(rp.position(), 1u);
    EXPECT_EQ(rp.current_tick(), 20u);
    rp.seek(31);  // beyond the last: unchanged
    EXPECT_EQ(rp.position(), 1u);
    rp.seek(0);
    EXPECT_EQ(rp.position(), 0u);
    EXPECT_EQ(rp.current_tick(), 10u);
}

// A saved recording with no snapshots fails to load, with a message naming the node and the file.
// After three snapshots are written to the same path, loading succeeds.
TEST_F(Sessions, LoadingRefusesARecordingWithoutSnapshots) {
    const auto p = root() / "empty.tavik";
    ASSERT_TRUE(save_with_compression(NodeRecording::create("cam", "1", "s"), p).ok());
    auto r = NodeReplayer::load(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Recording 'cam' from " + p.string() + " has no snapshots");

    ASSERT_TRUE(save_with_compression(three_snapshots("cam"), p).ok());
    auto ok = NodeReplayer::load(p);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->position(), 0u);
    // Before any step, current_tick reads 0 rather than the first snapshot's tick of 10.
    EXPECT_EQ(ok->current_tick(), 0u);
}

// ReplayNode's init and shutdown both succeed, tick only counts calls, and it always reports a
// safe state.
TEST(ReplayNode, CountsTicksAndHasNothingToInitialise) {
    ReplayNode n("cam");
    EXPECT_EQ(n.name(), "cam");
    EXPECT_TRUE(n.init().ok());
    n.tick();
    n.tick();
    EXPECT_EQ(n.ticks(), 2u);
    EXPECT_TRUE(n.is_safe_state());
    EXPECT_TRUE(n.shutdown().ok());
}

// ---- topics ------------------------------------------------------------------

std::vector<uint8_t> bytes_of(const msg::CmdVel& v) {
    // Gives the message's raw object bytes, exactly sizeof(CmdVel) of them. The recorder stores
    // this form and inject_topic_bytes takes it.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof v};
}

// The node is registered as subscriber on one topic and publisher on another. The third
// registration names "../escape", and it must add no input, hence the count of one.
TEST(RecordingTopics, CapturedInputsAndOutputsAreTheNewestMessages) {
    const std::string in = test::unique_name("rec_in");
    const std::string out = test::unique_name("rec_out");
    const std::string node = test::unique_name("rec_node");
    auto tin = Topic<msg::CmdVel>::with_capacity(in, 8);
    auto tout = Topic<msg::CmdVel>::with_capacity(out, 8);
    ASSERT_TRUE(tin.ok() && tout.ok());
    global_topic_node_registry().register_with_type(in, node, kDirectionSubscriber, "CmdVel");
    global_topic_node_registry().register_with_type(out, node, kDirectionPublisher, "CmdVel");
    global_topic_node_registry().register_with_type("../escape", node, kDirectionSubscriber, "CmdVel");
    const msg::CmdVel a{1, 1.5f, 0.5f};
    const msg::CmdVel b{2, -1.0f, 0.25f};
    tin->send(a);
    tout->send(b);

    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.output_dir = "/nonexistent";
    NodeRecorder rec(node, "1", RecordingConfig::from(y));
    // Before begin_tick there is no open snapshot, so this call must leave the recording
    // untouched.
    record_latest_inputs(rec, node);  // no open snapshot: nothing
    rec.begin_tick(0);
    record_latest_inputs(rec, node);
    record_latest_outputs(rec, node);
    rec.end_tick(1);
    // The snapshot is read from the in-memory recording, so the nonexistent output_dir is never
    // touched here.
    const auto& s = rec.recording().snapshots.at(0);
    EXPECT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.inputs.at(in), bytes_of(a));
    EXPECT_EQ(s.outputs.at(out), bytes_of(b));
}

// Injection into an existing topic reaches its subscriber with the fields intact. A topic that
// does not exist yields false and no shared-memory file, a name containing "../" yields false, and
// so does a payload whose size is not that of the message.
TEST(RecordingTopics, InjectedBytesReachASubscriberAndNothingIsCreated) {
    const std::string name = test::unique_name("rec_inject");
    auto sub = Topic<msg::CmdVel>::with_capacity(name, 8);
    ASSERT_TRUE(sub.ok());
    const msg::CmdVel v{7, 0.75f, -0.5f};
    EXPECT_TRUE(inject_topic_bytes(name, bytes_of(v)));
    auto got = sub->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp_ns, 7u);
    EXPECT_EQ(got->linear, 0.75f);

    const std::string missing = test::unique_name("rec_missing");
    EXPECT_FALSE(inject_topic_bytes(missing, bytes_of(v)));
    EXPECT_FALSE(fs::exists(sys::topic_shm_path(missing)));
    EXPECT_FALSE(inject_topic_bytes("../" + name, bytes_of(v)));
    EXPECT_FALSE(inject_topic_bytes(name, std::vector<uint8_t>{1, 2, 3}));  // wrong size
}

}  // namespace
}  // namespace tavik
