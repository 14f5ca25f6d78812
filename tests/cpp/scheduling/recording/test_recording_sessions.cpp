// Recording sessions on disk, replayers, and the topic side of recording and
// replay (capturing what a tick sends and receives, injecting recorded bytes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messages/control.hpp"
#include "messages/generic.hpp"
#include "messages/tactile_array.hpp"
#include "recording_fixture.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/recording/recording_capture.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_manager.hpp"
#include "scheduling/recording/replay_node.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "topic/message_capture.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

using Sessions = test::RecordingDirs;

// Snapshots at ticks 10, 20, 30, recorded 20 ms apart, each with one output
// holding its tick.
NodeRecording three_snapshots(const std::string& name) {
    NodeRecording r = NodeRecording::create(name, "1", "s");
    for (uint64_t t : {10, 20, 30}) {
        NodeTickSnapshot s;
        s.tick = t;
        s.timestamp_us = 5'000'000 + t * 2'000;
        s.outputs = {{"out", {static_cast<uint8_t>(t)}}};
        r.snapshots.push_back(s);
    }
    r.first_tick = 10;
    r.last_tick = 30;
    test::span_stamps(r);
    return r;
}

// Who wrote a session file: this version, which says that every node it
// names saved a file, or an earlier one, which named nodes that never ticked
// and so have none.
enum class Writer { ThisVersion, EarlierVersion };

// A session directory holding what a run wrote: node files for `written`
// (those of `named` that could be written) and, with `session_file`, the
// session file naming every node of `named`, each file of the version of
// `writer` (an earlier version's: 2).
void write_session(const fs::path& dir, const std::vector<std::string>& named, const std::vector<std::string>& written,
                   bool session_file = true, Writer writer = Writer::ThisVersion) {
    fs::create_directories(dir);
    SchedulerRecording rec = SchedulerRecording::create("5e", "s");
    rec.total_ticks = 21;
    for (const auto& node : named) rec.add_node_recording(node, node + "@1.tavik");
    for (const auto& node : written) {
        if (writer == Writer::EarlierVersion) {
            test::save_as_version(three_snapshots(node), dir / (node + "@1.tavik"), 2);
        } else {
            ASSERT_TRUE(save_with_compression(three_snapshots(node), dir / (node + "@1.tavik")).ok());
        }
    }
    if (!session_file) return;
    if (writer == Writer::EarlierVersion) {
        rec.node_files_complete = false;
        test::save_as_version(rec, dir / "scheduler@5e.tavik", 2);
        return;
    }
    // Where the files saved hold their ticks.
    if (!written.empty()) rec.node_ticks = TickSpan{10, 30};
    ASSERT_TRUE(save_with_compression(rec, dir / "scheduler@5e.tavik").ok());
}

TEST_F(Sessions, NothingOnDiskListsNothing) {
    RecordingManager m;
    EXPECT_EQ(m.base_dir(), base());
    EXPECT_TRUE(m.extra_dirs().empty());
    auto names = m.list_sessions();
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
}

TEST_F(Sessions, OnlyRealDirectoriesAreSessionsEachListedOnce) {
    write_session(base() / "s1", {"a"}, {"a"});
    write_session(base() / "shared", {"a"}, {"a"});
    std::ofstream(base() / "plain_file") << "x";
    write_session(root() / "outside", {"a"}, {"a"});
    fs::create_directory_symlink(root() / "outside", base() / "linked");
    write_session(local() / "shared", {"a"}, {"a"});
    write_session(local() / "local_only", {"a"}, {"a"});

    RecordingManager m;
    ASSERT_EQ(m.extra_dirs(), std::vector<fs::path>{".tavik/recordings"});
    auto names = m.list_sessions();
    ASSERT_TRUE(names.ok());
    std::vector<std::string> got = *names;
    ASSERT_EQ(got.size(), 3u);
    std::sort(got.begin(), got.begin() + 2);  // listing order within a directory is the system's
    EXPECT_EQ(got, (std::vector<std::string>{"s1", "shared", "local_only"}));

    EXPECT_EQ(m.find_session_dir("local_only"), fs::path(".tavik/recordings") / "local_only");
    EXPECT_EQ(m.find_session_dir("shared"), base() / "shared");
    EXPECT_EQ(m.find_session_dir("nowhere"), base() / "nowhere");
    EXPECT_EQ(m.find_session_dir("../../s1"), base() / "s1");
}

TEST_F(Sessions, ALocalDirectoryThatIsTheDataDirectoryIsNotAddedTwice) {
    write_session(base() / "s1", {"a"}, {"a"});
    fs::create_directories(root() / "work" / ".tavik");
    fs::create_directory_symlink(base(), local());
    RecordingManager m;
    EXPECT_TRUE(m.extra_dirs().empty());
    EXPECT_EQ(*m.list_sessions(), std::vector<std::string>{"s1"});
}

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
    EXPECT_FALSE(fs::exists(fs::symlink_status(s)));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));

    auto again = m.delete_session("run1");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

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

TEST_F(Sessions, ASessionThatLostARecordingIsNotListed) {
    write_session(base() / "whole", {"a", "b"}, {"a", "b"});
    write_session(base() / "lost_a_node", {"a", "b"}, {"a"});
    write_session(base() / "lost_its_session_file", {"a", "b"}, {"a", "b"}, false);
    write_session(base() / "an_unnamed_file", {"a"}, {"a", "b"});
    write_session(base() / "nothing_recorded", {}, {});
    // A node named "scheduler" has a file of the session file's form.
    write_session(base() / "node_named_scheduler", {"scheduler"}, {"scheduler"});
    write_session(base() / "damaged_session_file", {"a"}, {"a"});
    std::ofstream(base() / "damaged_session_file" / "scheduler@5e.tavik") << "TAVIK";
    // An earlier version's session whose node "b" never ticked is whole; one
    // with a file that no session file names is not.
    write_session(base() / "earlier_b_never_ticked", {"a", "b"}, {"a"}, true, Writer::EarlierVersion);
    write_session(base() / "earlier_an_unnamed_file", {"a"}, {"a", "b"}, true, Writer::EarlierVersion);
    // A FIFO in place of the session file is not waited on.
    write_session(base() / "fifo_session_file", {"a"}, {"a"}, false);
    ASSERT_EQ(::mkfifo((base() / "fifo_session_file" / "scheduler@5e.tavik").c_str(), 0600), 0);
    // What a killed run leaves before its session file: nothing yet (its
    // recording still in an unnamed spool), or a save cut short.
    fs::create_directories(base() / "empty");
    fs::create_directories(base() / "only_a_temporary_file");
    std::ofstream(base() / "only_a_temporary_file" / "a@1.tavik.tmp") << "x";
    write_session(base() / "a_temporary_session_file", {"a"}, {"a"}, false);
    std::ofstream(base() / "a_temporary_session_file" / "scheduler@5e.tavik.tmp") << "x";
    std::ofstream(base() / "whole" / "a@2.tavik.tmp") << "x";  // a save cut short beside a whole session
    RecordingManager m;
    auto names = m.list_sessions();
    ASSERT_TRUE(names.ok());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"earlier_b_never_ticked", "node_named_scheduler", "nothing_recorded",
                                                 "whole"}));
    // Sessions that are not listed are still found and deleted by name.
    EXPECT_EQ(m.find_session_dir("lost_a_node"), base() / "lost_a_node");
    EXPECT_TRUE(*m.delete_session("lost_a_node"));
}

TEST_F(Sessions, ALongSessionNameFindsItsShortenedDirectory) {
    const std::string name(300, 's');
    const fs::path dir = base() / session_dir_name(name);
    write_session(dir, {"a"}, {"a"});
    RecordingManager m;
    EXPECT_EQ(*m.list_sessions(), std::vector<std::string>{session_dir_name(name)});
    EXPECT_EQ(m.find_session_dir(name), dir);
    EXPECT_TRUE(*m.delete_session(name));
    EXPECT_FALSE(fs::exists(dir));
}

// ---- replayers ---------------------------------------------------------------

std::vector<uint64_t> ticks_of(std::span<const NodeTickSnapshot> snaps) {
    std::vector<uint64_t> out;
    for (const auto& s : snaps) out.push_back(s.tick);
    return out;
}

using std::chrono::milliseconds;

// Paced by tick: each snapshot once, when the scheduler reaches its tick
// (all that were passed over at once), and nothing after the last.
TEST_F(Sessions, ReplayerByTickGivesEachSnapshotOnceInItsTick) {
    NodeReplayer rp(three_snapshots("n"), ReplayPacing::ByTick);
    struct Step {
        uint64_t tick;
        std::vector<uint64_t> due;
    };
    for (const Step& step : {Step{0, {}}, Step{10, {10}}, Step{11, {}}, Step{35, {20, 30}}, Step{36, {}},
                             Step{1000, {}}}) {
        EXPECT_EQ(ticks_of(rp.take_due(step.tick, milliseconds(0), 1.0)), step.due) << step.tick;
    }
    EXPECT_TRUE(rp.finished());
}

// Paced by time: a snapshot is due once the recorded time since the first
// one, divided by the speed, has passed on the clock; pacing starts at the
// first call.
struct TimePacing {
    double speed;
    std::vector<std::vector<uint64_t>> due;  // at 0, 10, 20, 30, 40, 50 ms after the start
};

class ReplayerByTime : public ::testing::TestWithParam<TimePacing> {};

TEST_P(ReplayerByTime, FollowsTheRecordedTimeScaledBySpeed) {
    NodeReplayer rp(three_snapshots("n"), ReplayPacing::ByTime);
    const auto start = milliseconds(7'000);
    std::vector<std::vector<uint64_t>> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(ticks_of(rp.take_due(0, start + milliseconds(10 * i), GetParam().speed)));
    EXPECT_EQ(seen, GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplayerByTime,
                         ::testing::Values(TimePacing{1.0, {{10}, {}, {20}, {}, {30}, {}}},
                                           TimePacing{2.0, {{10}, {20}, {30}, {}, {}, {}}},
                                           TimePacing{0.5, {{10}, {}, {}, {}, {20}, {}}}));

// After a pause (restart_pacing, or a seek) pacing starts again from the
// snapshot at the position instead of catching up at once.
TEST_F(Sessions, ReplayerByTimeStartsPacingAgainAfterAPause) {
    NodeReplayer rp(three_snapshots("n"), ReplayPacing::ByTime);
    EXPECT_EQ(ticks_of(rp.take_due(0, milliseconds(0), 1.0)), (std::vector<uint64_t>{10}));
    rp.restart_pacing();
    EXPECT_EQ(ticks_of(rp.take_due(0, milliseconds(60'000), 1.0)), (std::vector<uint64_t>{20}));
    EXPECT_EQ(ticks_of(rp.take_due(0, milliseconds(60'019), 1.0)), (std::vector<uint64_t>{}));
    EXPECT_EQ(ticks_of(rp.take_due(0, milliseconds(60'020), 1.0)), (std::vector<uint64_t>{30}));
    rp.seek(10);
    EXPECT_EQ(ticks_of(rp.take_due(0, milliseconds(90'000), 1.0)), (std::vector<uint64_t>{10}));
}

TEST_F(Sessions, SeekFindsTheFirstSnapshotAtOrAfterTheTick) {
    NodeReplayer rp(three_snapshots("n"));
    rp.seek(15);
    EXPECT_EQ(rp.position(), 1u);
    EXPECT_EQ(rp.current_tick(), 20u);
    rp.seek(31);  // beyond the last: nothing is due any more
    EXPECT_TRUE(rp.finished());
    EXPECT_TRUE(rp.take_due(100, std::chrono::nanoseconds(0), 1.0).empty());
    rp.seek(0);
    EXPECT_EQ(rp.position(), 0u);
    EXPECT_EQ(rp.current_tick(), 10u);
}

TEST_F(Sessions, LoadingRefusesARecordingWithoutSnapshots) {
    const auto p = root() / "empty.tavik";
    NodeRecording empty = NodeRecording::create("cam", "1", "s");
    test::span_stamps(empty);
    ASSERT_TRUE(save_with_compression(empty, p).ok());
    auto r = NodeReplayer::load(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Recording 'cam' from " + p.string() + " has no snapshots");

    ASSERT_TRUE(save_with_compression(three_snapshots("cam"), p).ok());
    auto ok = NodeReplayer::load(p);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->position(), 0u);
    EXPECT_EQ(ok->current_tick(), 0u);
}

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
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof v};
}

// With a capture installed, every send and receive of the thread's topic
// handles is recorded as it happens, in order; without one, nothing is.
TEST(RecordingTopics, ACaptureRecordsEverySendAndReceiveInOrder) {
    const std::string a = test::unique_name("rec_a");
    const std::string b = test::unique_name("rec_b");
    auto pub_a = Topic<msg::CmdVel>::with_capacity(a, 16);
    auto sub_a = Topic<msg::CmdVel>::with_capacity(a, 16);
    auto pub_b = Topic<msg::CmdVel>::with_capacity(b, 16);
    ASSERT_TRUE(pub_a.ok() && sub_a.ok() && pub_b.ok());
    const msg::CmdVel v1{1, 1.0f, 0.0f}, v2{2, 2.0f, 0.0f}, v3{3, 3.0f, 0.0f};
    pub_a->send(v1);  // no capture installed: not recorded

    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.output_dir = "/nonexistent";
    NodeRecorder rec("n", "1", RecordingConfig::from(y));
    rec.begin_tick(0);
    {
        const CaptureScope scope(&rec);
        pub_b->send(v2);
        ASSERT_TRUE(pub_a->try_send(v3));
        pub_b->send(v1);
        EXPECT_EQ(sub_a->recv(), v1);
        EXPECT_EQ(sub_a->recv(), v3);
        EXPECT_EQ(sub_a->recv(), std::nullopt);  // nothing received: nothing recorded
        EXPECT_EQ(pub_b->send_blocking(v3, std::chrono::milliseconds(100)), ops::BlockingSend::Sent);
    }
    pub_a->send(v2);  // the scope has ended
    rec.end_tick(1);
    const NodeTickSnapshot s = rec.recording().snapshots.at(0);
    EXPECT_EQ(s.outputs, (RecordedMessages{{b, bytes_of(v2)}, {a, bytes_of(v3)}, {b, bytes_of(v1)}, {b, bytes_of(v3)}}));
    EXPECT_EQ(s.inputs, (RecordedMessages{{a, bytes_of(v1)}, {a, bytes_of(v3)}}));

    // A recorder whose tick is not recorded is not installed.
    rec.begin_tick(0);
    rec.end_tick(1);
    EXPECT_FALSE(rec.snapshot_open());
    const CaptureScope closed(&rec);
    EXPECT_EQ(current_message_capture(), nullptr);
}

// Serialized values are recorded in their compact encoding, generic messages
// in their compact form rather than their 4 KiB record; both are injected
// back and reach a subscriber unchanged.
TEST(RecordingTopics, EncodedMessagesAreRecordedCompactAndInjectedBack) {
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.output_dir = "/nonexistent";
    NodeRecorder rec("n", "1", RecordingConfig::from(y));
    const std::string generic = test::unique_name("rec_generic");
    const std::string tactile = test::unique_name("rec_tactile");
    auto gen_pub = Topic<msg::GenericMessage>::with_capacity(generic, 8);
    auto gen_sub = Topic<msg::GenericMessage>::with_capacity(generic, 8);
    auto tac_pub = Topic<msg::TactileArray>::with_capacity(tactile, 8);
    auto tac_sub = Topic<msg::TactileArray>::with_capacity(tactile, 8);
    ASSERT_TRUE(gen_pub.ok() && gen_sub.ok() && tac_pub.ok() && tac_sub.ok());
    const std::vector<uint8_t> payload{0x81, 0xa1, 0x6b, 0x01};
    const msg::GenericMessage g = msg::GenericMessage::with_payload(payload);
    msg::TactileArray t;
    t.rows = 1;
    t.cols = 2;
    t.forces = {0.5f, 1.5f};
    rec.begin_tick(0);
    {
        const CaptureScope scope(&rec);
        gen_pub->send(g);
        tac_pub->send(t);
    }
    rec.end_tick(1);
    ASSERT_TRUE(gen_sub->recv().has_value() && tac_sub->recv().has_value());
    const NodeTickSnapshot s = rec.recording().snapshots.at(0);
    ASSERT_EQ(s.outputs.size(), 2u);
    EXPECT_EQ(s.outputs[0].bytes.size(), 30u + payload.size());
    for (const RecordedMessage& m : s.outputs) EXPECT_TRUE(inject_topic_bytes(m.topic, m.bytes).placed()) << m.topic;
    EXPECT_EQ(gen_sub->recv(), g);
    EXPECT_EQ(tac_sub->recv(), t);
}

TEST(RecordingTopics, InjectedBytesReachASubscriberAndNothingIsCreated) {
    const std::string name = test::unique_name("rec_inject");
    auto sub = Topic<msg::CmdVel>::with_capacity(name, 8);
    ASSERT_TRUE(sub.ok());
    const msg::CmdVel v{7, 0.75f, -0.5f};
    EXPECT_TRUE(inject_topic_bytes(name, bytes_of(v)).placed());
    auto got = sub->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp_ns, 7u);
    EXPECT_EQ(got->linear, 0.75f);

    const std::string missing = test::unique_name("rec_missing");
    EXPECT_EQ(inject_topic_bytes(missing, bytes_of(v)).outcome, SlotWrite::Outcome::NoTopic);
    EXPECT_FALSE(fs::exists(sys::topic_shm_path(missing)));
    EXPECT_EQ(inject_topic_bytes("../" + name, bytes_of(v)).outcome, SlotWrite::Outcome::NoTopic);
    EXPECT_EQ(inject_topic_bytes(name, std::vector<uint8_t>{1, 2, 3}).outcome, SlotWrite::Outcome::WrongSize);
}

}  // namespace
}  // namespace tavik
