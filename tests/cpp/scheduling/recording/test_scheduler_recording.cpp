// The scheduler's recording and replay entry points: a recorded run saved at
// its end and replayed into real topics, session files and their limits,
// single-node replay, and the replay controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/compact.hpp"
#include "core/crc32c.hpp"
#include "messages/control.hpp"
#include "recording_fixture.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/replay_node.hpp"
#include "scheduling/run/run_files.hpp"
#include "support/test_env.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Console;
using test::SimScheduler;

using Recordings = test::RecordingDirs;

std::vector<uint8_t> bytes_of(const msg::CmdVel& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof v};
}

std::shared_ptr<Topic<msg::CmdVel>> open_topic(const std::string& name) {
    auto t = Topic<msg::CmdVel>::with_capacity(name, 16);
    EXPECT_TRUE(t.ok());
    return std::make_shared<Topic<msg::CmdVel>>(std::move(t).value());
}

// Everything a subscriber receives from now on.
std::vector<uint64_t> drain(Topic<msg::CmdVel>& t) {
    std::vector<uint64_t> stamps;
    while (auto m = t.recv()) stamps.push_back(m->timestamp_ns);
    return stamps;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

fs::path scheduler_file(const std::vector<fs::path>& files) {
    for (const auto& f : files)
        if (f.filename().string().starts_with("scheduler@")) return f;
    return {};
}

// The files in `dir` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

struct RecordSessionEnv {
    RecordSessionEnv() { ::setenv("TAVIK_RECORD_SESSION", "flight", 1); }
    ~RecordSessionEnv() { ::unsetenv("TAVIK_RECORD_SESSION"); }
};

// Two nodes publish five ticks each in a recorded run; the session replays
// them into the same topic files, one node's output overridden.
TEST_F(Recordings, ARecordedRunOfTwoNodesReplaysIntoRealTopics) {
    const std::string ta = test::unique_name("rec_a");
    const std::string tb = test::unique_name("rec_b");
    auto pub_a = open_topic(ta);
    auto pub_b = open_topic(tb);

    std::vector<fs::path> files;
    {
        RecordSessionEnv env;
        SimScheduler s;
        ASSERT_TRUE(s.sched.record.recording_on());
        auto a = s.add("rec_node_a");
        auto b = s.add("rec_node_b");
        // Plain pointers: a script holding itself would never be freed.
        a->on_tick = [pub_a, sa = a.get()] { pub_a->send(msg::CmdVel{static_cast<uint64_t>(sa->ticks), 1.0f, 0.0f}); };
        b->on_tick = [pub_b, sb = b.get()] {
            pub_b->send(msg::CmdVel{100u + static_cast<uint64_t>(sb->ticks), 2.0f, 0.0f});
        };
        Console console;
        ASSERT_TRUE(s.sched.run_with_filter(std::nullopt, std::chrono::milliseconds(50)).ok());
        console.take();
        EXPECT_FALSE(s.sched.record.recording_on());
        EXPECT_TRUE(has_line(console.out, "[RECORDING] Session saved (3 files)"));
        for (const auto& line : console.out) {
            if (line.starts_with("[RECORDING] Saved")) files.push_back(line.substr(line.find(": ") + 2));
        }
    }
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.back(), scheduler_file(files));  // node files first
    for (const auto& f : files) EXPECT_EQ(f.parent_path(), base() / "flight");
    auto saved = load_recording<SchedulerRecording>(files.back());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->total_ticks, 5u);
    EXPECT_EQ(saved->node_files.size(), 2u);
    EXPECT_EQ(saved->node_ticks, (TickSpan{0, 4}));  // where its nodes' ticks lie

    auto sub_a = open_topic(ta);
    auto sub_b = open_topic(tb);
    drain(*sub_a);
    drain(*sub_b);
    auto time = std::make_shared<test::SimTime>();
    Console console;
    auto replay = Scheduler::replay_from(files.back(), std::make_shared<test::SimLoopTime>(time));
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    Scheduler& r = *replay;
    if (r.platform.capabilities) r.platform.capabilities->memlock_ok = false;
    EXPECT_EQ(r.settings.name, "Replay_flight");
    EXPECT_EQ(r.nodes.size(), 2u);
    r.with_override("rec_node_b", tb, bytes_of(msg::CmdVel{999, 0.0f, 0.0f}));
    r.stop_at_tick(5);
    ASSERT_TRUE(r.run().ok());
    console.take();
    EXPECT_TRUE(has_line(console.out, "[REPLAY] Loading scheduler recording with 2 nodes, 5 ticks"));
    EXPECT_TRUE(has_line(console.out, "[REPLAY] Reached stop tick 5"));
    EXPECT_EQ(drain(*sub_a), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drain(*sub_b), (std::vector<uint64_t>{999, 999, 999, 999, 999}));
    // The replay clock moved once per cycle.
    EXPECT_NE(dynamic_cast<ReplayClock*>(r.run_state.clock().get()), nullptr);
    EXPECT_GT(r.run_state.clock()->now(), 0u);

    auto sessions = Scheduler::list_recordings();
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(*sessions, std::vector<std::string>{"flight"});
    EXPECT_EQ(*Scheduler::delete_recording("flight"), true);
    EXPECT_EQ(*Scheduler::delete_recording("flight"), false);
    EXPECT_FALSE(fs::exists(base() / "flight"));
}

// Snapshots at `ticks`, recorded 10 ms per tick apart, each with one CmdVel
// stamped with its tick on `topic`.
NodeRecording node_recording(const std::string& name, std::vector<uint64_t> ticks, const std::string& topic = "t") {
    NodeRecording r = NodeRecording::create(name, "1", "s");
    for (uint64_t t : ticks) {
        NodeTickSnapshot s;
        s.tick = t;
        s.timestamp_us = 1'000'000 + t * 10'000;
        s.outputs = {{topic, bytes_of(msg::CmdVel{t, 0.0f, 0.0f})}};
        r.snapshots.push_back(s);
    }
    r.first_tick = ticks.empty() ? 0 : ticks.front();
    r.last_tick = ticks.empty() ? 0 : ticks.back();
    test::span_stamps(r);
    return r;
}

// ---- the replay clock of a session -------------------------------------------

struct ClockCase {
    const char* name;
    uint64_t total_ticks;
    uint64_t started_us;
    std::optional<uint64_t> ended_us;
    uint64_t expected_step_ns;  // 0: no stamps
};

class ReplayClockOfASession : public Recordings, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ReplayClockOfASession, StampsSpreadTheRecordedSpanOverTheTicks) {
    const ClockCase& c = GetParam();
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = c.total_ticks;
    rec.started_at_us = c.started_us;
    rec.ended_at_us = c.ended_us;
    const fs::path p = root() / "scheduler@1.tavik";
    ASSERT_TRUE(save_with_compression(rec, p).ok());
    Console console;
    auto s = Scheduler::replay_from(p);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE(s->record.replaying());
    EXPECT_TRUE(s->nodes.empty());
    EXPECT_EQ(s->run_state.clock()->now(), 0u);
    s->run_state.clock()->advance(std::chrono::nanoseconds(0));
    EXPECT_EQ(s->run_state.clock()->now(), c.total_ticks > 1 ? c.expected_step_ns : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayClockOfASession,
    ::testing::Values(ClockCase{"span_over_ticks", 100, 0, 1'000'000, 10'000'000},
                      ClockCase{"uneven_span", 3, 1'000, 1'010, 3'333},
                      ClockCase{"no_end", 100, 0, std::nullopt, 10'000'000},
                      ClockCase{"span_shorter_than_ticks", 2'000, 0, 1, 10'000'000},
                      ClockCase{"end_before_start", 10, 5, 4, 10'000'000},
                      ClockCase{"overflowing_span", 4, 0, UINT64_MAX, UINT64_MAX / 4},
                      ClockCase{"no_ticks", 0, 0, 1'000'000, 0},
                      ClockCase{"at_the_limit", 100'000'000, 0, std::nullopt, 10'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recordings, ASessionDeclaringTooManyTicksIsRefused) {
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = 100'000'001;
    const fs::path p = root() / "scheduler@1.tavik";
    ASSERT_TRUE(save_with_compression(rec, p).ok());
    auto s = Scheduler::replay_from(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), TavikError::Kind::Contextual);
    // The file, the part, the field and what was wrong with it.
    EXPECT_NE(s.error().to_string().find("Recording file " + p.string() + " is damaged: the session record (from "
                                         "byte 10): its total_ticks (bytes 37-44) reads 100000001, above the "
                                         "100000000 ticks a replay takes at most"),
              std::string::npos)
        << s.error().to_string();

    auto missing = Scheduler::replay_from(root() / "nothing.tavik");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), TavikError::Kind::Contextual);
    EXPECT_EQ(missing.error().to_string().rfind("loading scheduler recording from " + (root() / "nothing.tavik").string(), 0),
              0u);
}

// A node file of `messages` snapshots, each sending `bytes_each` bytes on
// "img" that are a hole in the file but for their last byte, the snapshot's
// number from 1: a file of any size, written at once, with its checks.
void write_node_file_with_holes(const fs::path& path, uint64_t messages, uint64_t bytes_each) {
    NodeRecording head = NodeRecording::create("cam", "1", "s");
    head.last_tick = messages - 1;
    head.started_at_us = 1'000'000;
    head.ended_at_us = 1'000'000 + messages;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t at = 0;
    std::vector<uint8_t> out;
    compact::Writer w(out);
    uint32_t check = 0;  // of the bytes put since it was started
    auto put = [&] {
        check = crc32c_extend(check, out);
        ASSERT_EQ(::pwrite(fd, out.data(), out.size(), static_cast<off_t>(at)), static_cast<ssize_t>(out.size()));
        at += out.size();
        out.clear();
    };
    w.bytes_raw(kRecordingMagic, sizeof kRecordingMagic);
    w.u32(kRecordingContainerVersion);
    put();
    check = 0;
    encode_head(w, head, messages);
    put();
    const uint32_t head_check = check;
    check = 0;
    const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t i = 0; i < messages; ++i) {
        w.u64(i);               // tick
        w.u64(1'000'000 + i);   // timestamp_us
        w.count(0);             // inputs
        w.count(1);             // outputs
        w.string("img");
        w.count(bytes_each);
        put();
        for (uint64_t left = bytes_each - 1; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
            check = crc32c_extend(check, zeros.data(), n);
            left -= n;
        }
        at += bytes_each - 1;
        w.u8(static_cast<uint8_t>(i + 1));
        w.tag(false);  // state
        w.u64(0);      // duration_ns
        w.tag(false);  // source_host
        w.boolean(false);
        put();
        w.u32(check);
        const uint32_t snapshot = check;
        put();
        check = snapshot;
    }
    const uint32_t last = check;
    check = head_check;
    encode_tail(w, head);
    put();
    w.u32(crc32c_extend_u32(check, last));
    put();
    ::close(fd);
}

// A session of one node "cam" whose file is `node_file`, saved in its
// directory; with `node_ticks`, as this version saves it, saying where its
// node's ticks lie.
void save_session_of(const fs::path& node_file, uint64_t total_ticks,
                     std::optional<TickSpan> node_ticks = std::nullopt) {
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = total_ticks;
    rec.node_files_complete = true;
    rec.node_ticks = node_ticks;
    rec.add_node_recording("cam", node_file.filename().string());
    ASSERT_TRUE(save_with_compression(rec, node_file.parent_path() / "scheduler@1.tavik").ok());
}

// Seven 16 MiB camera images: a node file above 100 MiB, listed and loaded
// for replay whole.
TEST_F(Recordings, ANodeFileAboveOneHundredMebibytesIsListedAndReplayedWhole) {
    constexpr uint64_t kImage = 16 * 1024 * 1024;
    const fs::path dir = base() / "camera";
    fs::create_directories(dir);
    write_node_file_with_holes(dir / "cam@1.tavik", 7, kImage);
    ASSERT_GT(fs::file_size(dir / "cam@1.tavik"), 100u * 1024 * 1024);
    save_session_of(dir / "cam@1.tavik", 7, TickSpan{0, 6});
    EXPECT_EQ(*Scheduler::list_recordings(), std::vector<std::string>{"camera"});
    Console console;
    auto s = Scheduler::replay_from(dir / "scheduler@1.tavik");
    console.take();
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const auto& snapshots = s->record.replay()->replayers().at("cam").recording().snapshots;
    ASSERT_EQ(snapshots.size(), 7u);
    for (uint64_t i = 0; i < 7; ++i) {
        ASSERT_EQ(snapshots[i].outputs.size(), 1u);
        EXPECT_EQ(snapshots[i].outputs[0].bytes.size(), kImage);
        EXPECT_EQ(snapshots[i].outputs[0].bytes.back(), i + 1);
    }
}

// What a replay cannot load whole is not listed, and its replay is refused
// naming what it could not load and why.
struct DamagedSession {
    const char* name;
    // Damages the session of `node_file` (one snapshot per tick 0 to 2).
    void (*damage)(const fs::path& node_file);
    const char* why;  // in the refusal; {file} is the node file, {session} the session file
};

class ADamagedSession : public Recordings, public ::testing::WithParamInterface<DamagedSession> {};

TEST_P(ADamagedSession, IsNeitherListedNorReplayed) {
    const fs::path dir = base() / "damaged";
    fs::create_directories(dir);
    const fs::path node_file = dir / "cam@1.tavik";
    ASSERT_TRUE(save_with_compression(node_recording("cam", {0, 1, 2}), node_file).ok());
    save_session_of(node_file, 3, TickSpan{0, 2});
    ASSERT_EQ(*Scheduler::list_recordings(), std::vector<std::string>{"damaged"});
    GetParam().damage(node_file);
    EXPECT_EQ(*Scheduler::list_recordings(), std::vector<std::string>{});
    Console console;
    auto s = Scheduler::replay_from(dir / "scheduler@1.tavik");
    console.take();
    ASSERT_FALSE(s.ok());
    const std::string why = fmt::format(fmt::runtime(GetParam().why), fmt::arg("file", node_file.string()),
                                        fmt::arg("session", (dir / "scheduler@1.tavik").string()));
    EXPECT_NE(s.error().to_string().find(why), std::string::npos) << s.error().to_string();
    EXPECT_TRUE(console.out.empty());
}

void cut_ten_bytes(const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 10); }

void without_snapshots(const fs::path& p) {
    ASSERT_TRUE(save_with_compression(node_recording("cam", {}), p).ok());
}

// A long single-stepped session whose file is damaged far past its node
// files: a step's node name that is not UTF-8.
void session_damaged_past_its_head(const fs::path& node_file) {
    const fs::path p = node_file.parent_path() / "scheduler@1.tavik";
    SchedulerRecording rec = *load_recording<SchedulerRecording>(p);
    rec.execution_order.assign(20'000, {"cam"});
    ASSERT_TRUE(save_with_compression(rec, p).ok());
    std::vector<uint8_t> bytes = test::read_file_bytes(p);
    const std::string name = "cam";
    const auto far = std::search(bytes.begin() + 200'000, bytes.end(), name.begin(), name.end());
    ASSERT_NE(far, bytes.end());
    *far = 0xff;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ticks_above_the_replay_limit(const fs::path& node_file) {
    save_session_of(node_file, kReplayTickLimit + 1);
}

// The node file rewritten as `change` leaves its record.
template <class Change>
void rewrite_node(const fs::path& node_file, Change&& change) {
    NodeRecording rec = *load_recording<NodeRecording>(node_file);
    change(rec);
    ASSERT_TRUE(save_with_compression(rec, node_file).ok());
}

// Every tick of the node file (first, last, each snapshot's) moved to start at `first`.
void ticks_from(const fs::path& node_file, uint64_t first) {
    rewrite_node(node_file, [&](NodeRecording& r) {
        for (NodeTickSnapshot& s : r.snapshots) s.tick = s.tick - r.first_tick + first;
        r.last_tick = r.last_tick - r.first_tick + first;
        r.first_tick = first;
    });
}

void ticks_moved_by_a_million(const fs::path& node_file) { ticks_from(node_file, 1'000'000); }

void ticks_moved_to_the_last_tick(const fs::path& node_file) {
    ticks_from(node_file, std::numeric_limits<uint64_t>::max() - 2);
}

void of_another_session(const fs::path& node_file) {
    rewrite_node(node_file, [](NodeRecording& r) { r.session = "other"; });
}

void of_another_recording(const fs::path& node_file) {
    rewrite_node(node_file, [](NodeRecording& r) { r.recording_id = "2"; });
}

void of_format_version_99(const fs::path& node_file) {
    rewrite_node(node_file, [](NodeRecording& r) { r.format_version = 99; });
}

void ticks_falling(const fs::path& node_file) {
    NodeRecording r = node_recording("cam", {0, 2, 1, 2});
    for (size_t i = 0; i < r.snapshots.size(); ++i) r.snapshots[i].timestamp_us = 1'000'000 + i * 10'000;
    test::span_stamps(r);
    ASSERT_TRUE(save_with_compression(r, node_file).ok());
}

void time_stamps_falling(const fs::path& node_file) {
    rewrite_node(node_file, [](NodeRecording& r) { r.snapshots[2].timestamp_us = r.snapshots[1].timestamp_us - 1; });
}

// The session says its nodes recorded ticks 0 to 5; its one node file holds 0 to 2.
void node_ticks_short_of_the_sessions(const fs::path& node_file) { save_session_of(node_file, 6, TickSpan{0, 5}); }

// A session of an earlier version, which does not say where its nodes'
// ticks lie, beside node files of its version: its second node's ticks, far
// from the first's.
void earlier_session_nodes_apart(const fs::path& node_file) {
    test::save_as_version(*load_recording<NodeRecording>(node_file), node_file, 3);
    const fs::path imu = node_file.parent_path() / "imu@1.tavik";
    test::save_as_version(node_recording("imu", {1'000'000, 1'000'001, 1'000'002}), imu, 3);
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = 3;
    rec.node_files_complete = true;
    rec.add_node_recording("cam", node_file.filename().string());
    rec.add_node_recording("imu", imu.filename().string());
    test::save_as_version(rec, node_file.parent_path() / "scheduler@1.tavik", 3);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ADamagedSession,
    ::testing::Values(
        DamagedSession{"node_file_cut_short", cut_ten_bytes,
                       "loading scheduler recording from {session}\n  Caused by: IO error: the recording of node 'cam' "
                       "cannot be loaded: Recording file {file} is damaged: the tail (from byte "},
        DamagedSession{"node_file_without_snapshots", without_snapshots,
                       "the recording of node 'cam' cannot be loaded: Recording 'cam' from {file} has no snapshots"},
        DamagedSession{"session_file_damaged_past_its_head", session_damaged_past_its_head,
                       "loading scheduler recording from {session}\n  Caused by: IO error: Recording file {session} "
                       "is damaged: the session record (bytes 10-"},
        DamagedSession{"ticks_above_the_replay_limit", ticks_above_the_replay_limit,
                       "Recording file {session} is damaged: the session record (from byte 10): its total_ticks "
                       "(bytes 37-44) reads 100000001, above the 100000000 ticks a replay takes at most"},
        DamagedSession{"ticks_moved_by_a_million", ticks_moved_by_a_million,
                       "the recording of node 'cam' cannot be loaded: its ticks 1000000-1000002 lie outside the "
                       "ticks 0-2 its session's nodes recorded"},
        DamagedSession{"ticks_moved_to_the_last_tick", ticks_moved_to_the_last_tick,
                       "the recording of node 'cam' cannot be loaded: its tick 18446744073709551615 leaves no tick "
                       "after it at which its replay could end"},
        DamagedSession{"of_another_session", of_another_session,
                       "the recording of node 'cam' cannot be loaded: its file {file} holds a recording of session "
                       "'other', not of session 's'"},
        DamagedSession{"of_another_recording", of_another_recording,
                       "the recording of node 'cam' cannot be loaded: its file {file} holds recording '2' of the "
                       "node, which was saved as cam@2.tavik"},
        DamagedSession{"of_format_version_99", of_format_version_99,
                       "the recording of node 'cam' cannot be loaded: Recording 'cam' from {file} holds node "
                       "recording format version 99, which this release does not read from a file of container "
                       "version 6 (it reads version 3 there)"},
        DamagedSession{"ticks_falling", ticks_falling,
                       "Recording file {file} is damaged: snapshot 2 (from byte 252, tick 1): its tick falls below "
                       "tick 2 of the snapshot before it, and its file records no set-back of the tick count between "
                       "them"},
        DamagedSession{"time_stamps_falling", time_stamps_falling,
                       "Recording file {file} is damaged: snapshot 2 (from byte 252, tick 2): its time stamp (at byte "
                       "260) reads 1009999 us, before the time stamp of the snapshot before it, 1010000 us"},
        DamagedSession{"node_ticks_short_of_the_sessions", node_ticks_short_of_the_sessions,
                       "loading scheduler recording from {session}\n  Caused by: IO error: its node files hold "
                       "ticks 0-2, but it says its nodes recorded ticks 0-5"},
        DamagedSession{"earlier_session_nodes_apart", earlier_session_nodes_apart,
                       "loading scheduler recording from {session}\n  Caused by: IO error: its node files span "
                       "more than its 3 ticks (its total_ticks): node 'cam' holds tick 0, node 'imu' tick 1000002"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a session record says, held against itself and its node files ----

// A session of two nodes, "a" and "b", each recorded in ticks 0, 50 and 99
// of a run 100 ticks long, saved in container version `version` (version 2
// saying that every node saved a file), then changed as `change` says.
struct SessionFields {
    SchedulerRecording rec;
    fs::path dir;
    uint32_t version;
};

struct FieldCase {
    const char* name;
    uint32_t version;
    void (*change)(SessionFields& s);
    // In the refusal; empty: the session replays, its nodes `replayed`,
    // ending at tick `end`.
    const char* why;
    std::vector<std::string> replayed = {};
    uint64_t end = 0;
    // What changes the saved session file itself, if anything.
    void (*after_saving)(SessionFields& s) = nullptr;
};

class ASessionRecord : public Recordings, public ::testing::WithParamInterface<FieldCase> {};

template <class R>
void save_in_version(const R& rec, const fs::path& p, uint32_t version) {
    if (version == kRecordingContainerVersion) {
        ASSERT_TRUE(save_with_compression(rec, p).ok());
    } else {
        test::save_as_version(rec, p, version);
    }
}

TEST_P(ASessionRecord, IsHeldAgainstItselfAndItsNodeFilesAndReplaysNoTickPastThem) {
    const FieldCase& c = GetParam();
    SessionFields s{SchedulerRecording::create("1", "s"), base() / "s", c.version};
    fs::create_directories(s.dir);
    for (const char* node : {"a", "b"}) {
        save_in_version(node_recording(node, {0, 50, 99}), s.dir / fmt::format("{}@1.tavik", node), c.version);
        s.rec.add_node_recording(node, fmt::format("{}@1.tavik", node));
    }
    s.rec.total_ticks = 100;
    if (c.version >= kSessionNodeTicksVersion) s.rec.node_ticks = TickSpan{0, 99};
    if (c.change != nullptr) c.change(s);
    save_in_version(s.rec, s.dir / "scheduler@1.tavik", c.version);
    if (c.after_saving != nullptr) c.after_saving(s);
    const auto listed = Scheduler::list_recordings();
    ASSERT_TRUE(listed.ok());
    Console console;
    auto replay = Scheduler::replay_from(s.dir / "scheduler@1.tavik");
    console.take();
    if (*c.why != '\0') {
        ASSERT_FALSE(replay.ok()) << "it replays to tick " << *replay->record.replay()->end_tick();
        EXPECT_NE(replay.error().to_string().find(c.why), std::string::npos) << replay.error().to_string();
        EXPECT_EQ(*listed, std::vector<std::string>{});
        return;
    }
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    std::vector<std::string> replayed;
    for (const auto& [node, replayer] : replay->record.replay()->replayers()) replayed.push_back(node);
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(replay->record.replay()->end_tick(), c.end);
    EXPECT_EQ(*listed, std::vector<std::string>{"s"});
}

void tick_count_bit_23_flipped(SessionFields& s) { s.rec.total_ticks ^= uint64_t{1} << 23; }

void flag_cleared_and_a_file_gone(SessionFields& s) {
    s.rec.node_files_complete = false;
    fs::remove(s.dir / "b@1.tavik");
}

void a_file_gone(SessionFields& s) { fs::remove(s.dir / "b@1.tavik"); }
void no_node_ticks(SessionFields& s) { s.rec.node_ticks.reset(); }
void names_no_node(SessionFields& s) { s.rec.node_files.clear(); }
void fewer_ticks_than_its_node_ticks(SessionFields& s) { s.rec.total_ticks = 50; }

// A tick count of 0 says its nodes recorded in one tick.
void no_tick_count(SessionFields& s) { s.rec.total_ticks = 0; }

void node_ticks_past_its_files(SessionFields& s) {
    s.rec.total_ticks = 200;
    s.rec.node_ticks = TickSpan{0, 150};
}

void a_node_file_of_version_4(SessionFields& s) {
    test::save_as_version(node_recording("b", {0, 50, 99}), s.dir / "b@1.tavik", 4);
}

// Bit 23 of the tick count flipped in the saved session file.
void tick_count_bit_flipped_in_the_file(SessionFields& s) {
    const fs::path p = s.dir / "scheduler@1.tavik";
    std::vector<uint8_t> bytes = test::read_file_bytes(p);
    const size_t total_ticks_at = 10 + 9 + 9 + 8 + 1;  // after the id "1", the session "s", the start, no end
    bytes[total_ticks_at + 2] ^= 0x80;
    test::write_bytes(p, bytes);
}

// The saved session file read as one of an earlier container version
// `version` (its version field changed), with bit 23 of its tick count
// flipped: read so, its check is not read.
template <uint32_t version>
void saved_as_version_with_its_tick_count_changed(SessionFields& s) {
    tick_count_bit_flipped_in_the_file(s);
    const fs::path p = s.dir / "scheduler@1.tavik";
    std::vector<uint8_t> bytes = test::read_file_bytes(p);
    const uint32_t read_as = version;
    std::memcpy(bytes.data() + sizeof kRecordingMagic, &read_as, sizeof read_as);
    test::write_bytes(p, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ASessionRecord,
    ::testing::Values(
        // A tick count that says far more than its nodes recorded: its replay
        // ends after their last tick all the same; a file of this version
        // whose count was changed does not match its check.
        FieldCase{"tick_count_bit_23_flipped_v2", 2, tick_count_bit_23_flipped, "", {"a", "b"}, 100},
        FieldCase{"tick_count_bit_23_flipped_v3", 3, tick_count_bit_23_flipped, "", {"a", "b"}, 100},
        FieldCase{"tick_count_bit_23_flipped_v4", 4, tick_count_bit_23_flipped, "", {"a", "b"}, 100},
        FieldCase{"tick_count_bit_23_flipped_v5", 5, tick_count_bit_23_flipped, "", {"a", "b"}, 100},
        FieldCase{"tick_count_bit_23_flipped_in_a_v5_file", 5, nullptr,
                  "is damaged: the session record (bytes 10-", {}, 0, tick_count_bit_flipped_in_the_file},
        FieldCase{"tick_count_bit_23_flipped_in_a_v4_file", 4, nullptr, "", {"a", "b"}, 100,
                  tick_count_bit_flipped_in_the_file},
        // A session of version 2 may name a node that never ticked, with no
        // file; later ones name only nodes that saved one, and always say so.
        FieldCase{"flag_cleared_and_a_file_gone_v2", 2, flag_cleared_and_a_file_gone, "", {"a"}, 100},
        FieldCase{"flag_cleared_and_a_file_gone_v3", 3, flag_cleared_and_a_file_gone,
                  "its node_files_complete flag is cleared"},
        FieldCase{"flag_cleared_and_a_file_gone_v4", 4, flag_cleared_and_a_file_gone,
                  "its node_files_complete flag is cleared"},
        FieldCase{"flag_cleared_and_a_file_gone_v5", 5, flag_cleared_and_a_file_gone,
                  "its node_files_complete flag is cleared"},
        FieldCase{"a_file_gone_v2", 2, a_file_gone, "the recording of node 'b' is missing"},
        FieldCase{"a_file_gone_v4", 4, a_file_gone, "the recording of node 'b' is missing"},
        FieldCase{"a_file_gone_v5", 5, a_file_gone, "the recording of node 'b' is missing"},
        // Node ticks are said exactly when a node saved a file.
        FieldCase{"no_node_ticks_beside_its_files_v4", 4, no_node_ticks,
                  "the recording of node 'a' cannot be loaded: its file"},
        FieldCase{"no_node_ticks_beside_its_files_v5", 5, no_node_ticks, "its session's node_ticks say no node saved one"},
        FieldCase{"node_ticks_naming_no_node_v4", 4, names_no_node,
                  "its node_ticks say its nodes recorded ticks 0-99, but its node_files name no node"},
        FieldCase{"node_ticks_naming_no_node_v5", 5, names_no_node,
                  "its node_ticks say its nodes recorded ticks 0-99, but its node_files name no node"},
        // Spans: its node ticks within its tick count, its files reaching both ends of them.
        FieldCase{"fewer_ticks_than_its_nodes_v3", 3, fewer_ticks_than_its_node_ticks,
                  "its ticks 0-99 span more than the 50 ticks of its session"},
        FieldCase{"fewer_ticks_than_its_node_ticks_v4", 4, fewer_ticks_than_its_node_ticks,
                  "its node_ticks 0-99 span more than its total_ticks, 50"},
        FieldCase{"fewer_ticks_than_its_node_ticks_v5", 5, fewer_ticks_than_its_node_ticks,
                  "its node_ticks 0-99 span more than its total_ticks, 50"},
        FieldCase{"node_ticks_past_its_files_v4", 4, node_ticks_past_its_files,
                  "its node files hold ticks 0-99, but it says its nodes recorded ticks 0-150"},
        FieldCase{"node_ticks_past_its_files_v5", 5, node_ticks_past_its_files,
                  "its node files hold ticks 0-99, but it says its nodes recorded ticks 0-150"},
        // A tick count of 0 turns no check off.
        FieldCase{"no_tick_count_v2", 2, no_tick_count,
                  "its ticks 0-99 span more than the 0 ticks of its session (its total_ticks)"},
        FieldCase{"no_tick_count_v3", 3, no_tick_count,
                  "its ticks 0-99 span more than the 0 ticks of its session (its total_ticks)"},
        FieldCase{"no_tick_count_v4", 4, no_tick_count, "its node_ticks 0-99 span more than its total_ticks, 0"},
        FieldCase{"no_tick_count_v5", 5, no_tick_count, "its node_ticks 0-99 span more than its total_ticks, 0"},
        // Its node files are of its own version, with checks.
        FieldCase{"a_node_file_of_version_4_in_a_v5_session", 5, a_node_file_of_version_4,
                  "is of container version 4, but its session, of version 5, saves its node files in its own"},
        // A session file of this version whose version field reads as an
        // earlier one's: its node files, of this version, say it was not.
        FieldCase{"a_v5_session_file_read_as_version_4", 5, nullptr,
                  "is of container version 5, which no session file of version 4 is saved with", {}, 0,
                  saved_as_version_with_its_tick_count_changed<4>},
        FieldCase{"a_v5_session_file_read_as_version_2", 5, nullptr,
                  "is of container version 5, which no session file of version 2 is saved with", {}, 0,
                  saved_as_version_with_its_tick_count_changed<2>}),
    [](const auto& info) { return std::string(info.param.name); });

// Node files are looked up next to the session file, by their last path
// component only; a missing one refuses a session that says every node it
// names saved a file, naming the node and the file, and is skipped without a
// word in a session of an earlier version; broken ones are warned about; the
// first single-stepped tick's order orders the nodes.
TEST_F(Recordings, ASessionLoadsItsNodeFilesFromItsOwnDirectory) {
    const fs::path dir = root() / "session";
    fs::create_directories(dir);
    ASSERT_TRUE(save_with_compression(node_recording("first", {0, 1}), dir / "first@1.tavik").ok());
    ASSERT_TRUE(save_with_compression(node_recording("second", {0}), dir / "second@1.tavik").ok());
    ASSERT_TRUE(save_with_compression(node_recording("escaped", {0}), root() / "escaped@1.tavik").ok());
    std::ofstream(dir / "broken@1.tavik") << "not a recording";

    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.add_node_recording("second", "second@1.tavik");
    rec.add_node_recording("first", "first@1.tavik");
    rec.add_node_recording("missing", "missing@1.tavik");
    rec.add_node_recording("broken", "broken@1.tavik");
    rec.add_node_recording("escaped", "../escaped@1.tavik");  // looked for as escaped@1.tavik in the session directory
    rec.execution_order = {{"second", "first", "second"}, {"first"}};
    rec.total_ticks = 2;
    SchedulerRecording earlier = rec;
    earlier.node_files_complete = false;
    rec.node_ticks = TickSpan{0, 1};
    ASSERT_TRUE(save_with_compression(rec, dir / "scheduler@1.tavik").ok());

    Console console;
    // The escaping name is looked for in the session directory, where it is
    // missing, as is the missing one; the broken one does not load: each
    // refuses the session in turn, naming the node and why.
    for (const char* node : {"broken", "escaped", "missing"}) {
        auto refused = Scheduler::replay_from(dir / "scheduler@1.tavik");
        ASSERT_FALSE(refused.ok());
        const std::string file = (dir / fmt::format("{}@1.tavik", node)).string();
        const std::string why =
            node == std::string("broken")
                ? fmt::format("the recording of node 'broken' cannot be loaded: Failed to load recording (no version "
                              "header, legacy format): the head (from byte 0): the text length at byte 4 reads {}, "
                              "more than the 3 bytes after it can hold. File: {}",
                              0x64726f6365722061u, file)  // "a record", after "not "
                : fmt::format("the recording of node '{}' is missing: {}", node, file);
        EXPECT_NE(refused.error().to_string().find(why), std::string::npos) << refused.error().to_string();
        rec.node_files.erase(node);
        ASSERT_TRUE(save_with_compression(rec, dir / "scheduler@1.tavik").ok());
    }
    earlier.node_files.erase("broken");
    // Nor is a file no session file names left beside them.
    fs::remove(dir / "broken@1.tavik");

    console.take();
    // Then without those three, and as an earlier version saved it (its node
    // files too), with the missing two, which it skips.
    for (const SchedulerRecording* session : {&rec, &earlier}) {
        if (session == &rec) {
            ASSERT_TRUE(save_with_compression(*session, dir / "scheduler@1.tavik").ok());
        } else {
            test::save_as_version(*session, dir / "scheduler@1.tavik", 2);
            for (const char* node : {"first", "second"}) {
                const fs::path file = dir / fmt::format("{}@1.tavik", node);
                test::save_as_version(*load_recording<NodeRecording>(file), file, 2);
            }
        }
        Console console;
        auto s = Scheduler::replay_from(dir / "scheduler@1.tavik");
        console.take();
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        std::vector<std::string> names;
        for (const auto& n : s->nodes) names.push_back(n.node_name());
        EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));  // first at 1, second at its last place, 2
        EXPECT_EQ(s->nodes[0].order, 1u);
        EXPECT_EQ(s->nodes[1].order, 2u);
        for (const auto& line : console.out) {
            EXPECT_EQ(line.find("missing"), std::string::npos) << line;
            EXPECT_EQ(line.find("escaped"), std::string::npos) << line;
            EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
        }
    }
}

// ---- a folder of runs, judged alike by the listing and by each replay ---------

// A folder "runs" holding two runs of session "s" (node "a" in "1", node "b"
// in "2"), then changed; each of its session files replays exactly when the
// folder is listed, and a replay refused names the folder, the file and why.
struct FolderCase {
    const char* name;
    void (*change)(const fs::path& dir);
    const char* why;  // empty: listed, and both runs replay
};

class AFolderOfRuns : public Recordings, public ::testing::WithParamInterface<FolderCase> {};

// What a run "3" killed in its save leaves: the file of its node `node`,
// without its session file, and its session file's temporary file.
void kill_a_run_in_its_save(const fs::path& dir, const std::string& node) {
    NodeRecording r = node_recording(node, {0, 1, 2});
    r.recording_id = node_recording_id("3", 0);
    ASSERT_TRUE(save_with_compression(r, dir / node_file_name(node, r.recording_id)).ok());
    std::ofstream(dir / "scheduler@3.tavik.tmp") << "x";
}

void save_run(const fs::path& dir, const std::string& id, const std::string& node) {
    NodeRecording r = node_recording(node, {0, 1});
    r.recording_id = id;
    ASSERT_TRUE(save_with_compression(r, dir / node_file_name(node, id)).ok());
    SchedulerRecording rec = SchedulerRecording::create(id, "s");
    rec.total_ticks = 2;
    rec.add_node_recording(node, node_file_name(node, id));
    rec.node_ticks = TickSpan{0, 1};
    ASSERT_TRUE(save_with_compression(rec, dir / fmt::format("scheduler@{}.tavik", id)).ok());
}

TEST_P(AFolderOfRuns, IsJudgedAlikeByTheListingAndEachReplay) {
    const FolderCase& c = GetParam();
    const fs::path dir = base() / "runs";
    fs::create_directories(dir);
    save_run(dir, "1", "a");
    save_run(dir, "2", "b");
    if (c.change != nullptr) c.change(dir);
    const bool listed = *Scheduler::list_recordings() == std::vector<std::string>{"runs"};
    std::string refusals;
    for (const char* session : {"scheduler@1.tavik", "scheduler@2.tavik"}) {
        Console console;
        auto replay = Scheduler::replay_from(dir / session);
        console.take();
        EXPECT_EQ(replay.ok(), listed) << session;
        if (!replay.ok()) refusals += replay.error().to_string() + "\n";
    }
    EXPECT_EQ(listed, *c.why == '\0');
    EXPECT_NE(refusals.find(fmt::format(fmt::runtime(c.why), fmt::arg("dir", dir.string()))), std::string::npos)
        << refusals;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AFolderOfRuns,
    ::testing::Values(
        FolderCase{"two_whole_runs", nullptr, ""},
        FolderCase{"a_node_file_no_run_names",
                   [](const fs::path& d) { std::ofstream(d / "c@3.tavik") << "x"; },
                   "its folder {dir} holds c@3.tavik, a recording file that no session file there names"},
        FolderCase{"a_session_file_that_does_not_read",
                   [](const fs::path& d) { std::ofstream(d / "scheduler@3.tavik") << std::string("TAVIK\0\x06", 7); },
                   "its folder {dir} holds scheduler@3.tavik, a recording file that no session file there names (nor "
                   "does it read as one: Recording file {dir}/scheduler@3.tavik is damaged: it ends inside its "
                   "10-byte header (7 bytes))"},
        FolderCase{"a_run_killed_in_its_save", [](const fs::path& d) { kill_a_run_in_its_save(d, "c"); }, ""},
        FolderCase{"a_run_killed_in_its_save_with_a_node_name_cut_short",
                   [](const fs::path& d) { kill_a_run_in_its_save(d, std::string(300, 'c')); }, ""},
        FolderCase{"another_run_that_lost_its_node_file",
                   [](const fs::path& d) { fs::remove(d / node_file_name("b", "2")); },
                   "its folder {dir} holds another session file, scheduler@2.tavik, which does not replay whole"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one node replayed into a scheduler ---------------------------------------

TEST_F(Recordings, AddReplayRegistersAnInitialisedReplayNodeInOrder) {
    const fs::path p = root() / "cam@1.tavik";
    ASSERT_TRUE(save_with_compression(node_recording("cam\x1b[2J", {3, 4, 9}), p).ok());
    SimScheduler s;
    s.add("live_low", [](NodeRegistration& r) { r.order = 5; });
    s.add("live_high", [](NodeRegistration& r) { r.order = 50; });

    Console console;
    auto bad = s.sched.add_replay(root() / "absent.tavik", 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), TavikError::Kind::Contextual);
    EXPECT_EQ(bad.error().to_string().rfind("loading recording from " + (root() / "absent.tavik").string(), 0), 0u);
    EXPECT_FALSE(s.sched.record.replaying());
    EXPECT_EQ(s.sched.nodes.size(), 2u);

    ASSERT_TRUE(s.sched.add_replay(p, 10).ok());
    ASSERT_TRUE(s.sched.add_replay(p, 50).ok());  // the same node again: a second replay node
    console.take();
    EXPECT_TRUE(has_line(console.out, "[REPLAY] Loading 'cam\\x1b[2J' from recording (ticks 3-9)"));
    ASSERT_TRUE(s.sched.record.replaying());
    EXPECT_EQ(s.sched.record.replay()->speed(), 1.0);
    EXPECT_EQ(s.sched.record.replay()->replayers().size(), 1u);
    std::vector<std::string> names;
    for (const auto& n : s.sched.nodes) names.push_back(n.node_name());
    EXPECT_EQ(names, (std::vector<std::string>{"live_low", "cam\\x1b[2J", "live_high", "cam\\x1b[2J"}));
    const RegisteredNode& replayed = s.sched.nodes[1];
    EXPECT_TRUE(replayed.initialized);
    EXPECT_FALSE(replayed.info.has_value());
    EXPECT_FALSE(replayed.recorder);
    EXPECT_EQ(replayed.execution_class.kind(), ExecutionClass::Kind::BestEffort);
    EXPECT_NE(dynamic_cast<ReplayNode*>(replayed.node.get()), nullptr);
}

// A replayed node next to a live one: its outputs reach the topic from the
// start tick on, at the recorded pace (10 ms per recorded tick, one cycle of
// 10 ms here), and nothing comes after the last; the run stops at the stop
// tick.
TEST_F(Recordings, AReplayedNodeInjectsFromTheStartTickAtTheRecordedPaceAndNothingAfter) {
    const std::string topic = test::unique_name("rec_one");
    auto sub = open_topic(topic);
    const fs::path p = root() / "imu@1.tavik";
    ASSERT_TRUE(save_with_compression(node_recording("imu", {0, 10, 20, 30}, topic), p).ok());
    SimScheduler s;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // (cycle, stamp)
    auto live = s.add("live", [](NodeRegistration& r) { r.order = 10; });
    live->on_tick = [&] {
        for (uint64_t stamp : drain(*sub)) seen.emplace_back(s.sched.run_state.tick_count(), stamp);
    };
    {
        Console console;
        ASSERT_TRUE(s.sched.add_replay(p, 0).ok());
        s.sched.start_at_tick(15);
        s.sched.stop_at_tick(45);
    }
    EXPECT_EQ(s.sched.run_state.tick_count(), 15u);
    EXPECT_EQ(s.sched.record.replay()->replayers().at("imu").position(), 2u);
    Console console;
    ASSERT_TRUE(s.sched.run().ok());
    console.take();
    EXPECT_EQ(s.sched.run_state.tick_count(), 45u);
    EXPECT_EQ(live->ticks, 30);
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{15, 20}, {25, 30}}));
    EXPECT_TRUE(s.sched.record.replay()->replayers().at("imu").finished());
}

// One node recorded at 50 Hz for a second, ten messages per tick, replayed
// beside a live consumer on a 100 Hz scheduler: every message arrives once,
// in order, each tick's messages when the recorded time (scaled by the
// speed) has passed. (A replaying scheduler also runs its cycles `speed`
// times faster.)
class ReplayPace : public Recordings, public ::testing::WithParamInterface<double> {};

TEST_P(ReplayPace, EveryMessageOnceAtTheRecordedTimeScaledBySpeed) {
    const double speed = GetParam();
    const std::string topic = test::unique_name("rec_pace");
    auto sub = open_topic(topic);
    NodeRecording rec = NodeRecording::create("sensor", "1", "s");
    for (uint64_t t = 0; t < 50; ++t) {
        NodeTickSnapshot snap;
        snap.tick = t;
        snap.timestamp_us = 3'000'000 + t * 20'000;
        for (uint64_t i = 0; i < 10; ++i) snap.outputs.push_back({topic, bytes_of(msg::CmdVel{t * 10 + i, 0.0f, 0.0f})});
        rec.snapshots.push_back(std::move(snap));
    }
    rec.last_tick = 49;
    test::span_stamps(rec);
    const fs::path p = root() / "sensor@1.tavik";
    ASSERT_TRUE(save_with_compression(rec, p).ok());

    SimScheduler s;
    std::vector<uint64_t> stamps;
    std::vector<int64_t> arrival_us;  // of each recorded tick's first message
    auto live = s.add("consumer", [](NodeRegistration& r) { r.order = 10; });
    live->on_tick = [&] {
        for (uint64_t stamp : drain(*sub)) {
            if (stamp % 10 == 0) arrival_us.push_back(s.time->ns.load() / 1'000);
            stamps.push_back(stamp);
        }
    };
    {
        Console console;
        ASSERT_TRUE(s.sched.add_replay(p, 0).ok());
        s.sched.record.replay()->set_speed(speed);
        s.sched.stop_at_tick(120);
        ASSERT_TRUE(s.sched.run().ok());
    }
    std::vector<uint64_t> expected(500);
    for (uint64_t i = 0; i < 500; ++i) expected[i] = i;
    EXPECT_EQ(stamps, expected);
    ASSERT_EQ(arrival_us.size(), 50u);
    for (size_t k = 0; k < arrival_us.size(); ++k) {
        // Due at k * 20 ms / speed; seen at the first cycle at or after it.
        const double due = static_cast<double>(k) * 20.0 / speed;
        const double at = static_cast<double>(arrival_us[k] - arrival_us[0]) / 1000.0;
        EXPECT_GE(at + 0.001, due) << k;
        EXPECT_LT(at, due + 10.0 / speed) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplayPace, ::testing::Values(1.0, 2.0, 0.5));

// What a whole replay of a session did: the messages a consumer found on
// the replayed topic as (tick, stamp), the tick the run ended at, its console.
struct WholeReplay {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    uint64_t ended_at = 0;
    uint64_t cycles = 0;  // the consumer's ticks
    // Each cycle in turn: the tick it ran at and what the consumer found.
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> each_cycle;
    std::vector<std::string> console;
};

// The most cycles replay_whole lets a replay run: far more than any replay
// of these tests takes, whose end it stands for.
constexpr uint64_t kCyclesAtMost = 1'000;

// Replays the session of `scheduler_file` whole beside a consumer that drains
// `sub` in every tick (from `start`, to `stop` when given); nothing on
// failure (reported). A replay that runs kCyclesAtMost cycles is stopped.
// With `stepped`, tick_once() steps it instead of a run, until the consumer
// found that many messages (or kCyclesAtMost steps were made).
std::optional<WholeReplay> replay_whole(const fs::path& scheduler_file, Topic<msg::CmdVel>& sub,
                                        std::optional<uint64_t> start = std::nullopt,
                                        std::optional<uint64_t> stop = std::nullopt,
                                        std::optional<size_t> stepped = std::nullopt) {
    auto time = std::make_shared<test::SimTime>();
    Console console;
    auto replay = Scheduler::replay_from(scheduler_file, std::make_shared<test::SimLoopTime>(time));
    if (!replay.ok()) {
        ADD_FAILURE() << replay.error().to_string();
        return std::nullopt;
    }
    Scheduler& r = *replay;
    if (r.platform.capabilities) r.platform.capabilities->memlock_ok = false;
    r.platform.executor_launchers = {};
    if (start) r.start_at_tick(*start);
    if (stop) r.stop_at_tick(*stop);
    WholeReplay out;
    auto script = std::make_shared<test::Script>();
    script->on_tick = [&] {
        const std::vector<uint64_t> stamps = drain(sub);
        for (uint64_t stamp : stamps) out.seen.emplace_back(r.run_state.tick_count(), stamp);
        out.each_cycle.emplace_back(r.run_state.tick_count(), stamps);
        if (++out.cycles == kCyclesAtMost) r.run_state.stop();
    };
    NodeRegistration reg(std::make_unique<test::ScriptedNode>("consumer", script));
    reg.order = 10;
    if (!reg.validate().ok()) {
        ADD_FAILURE() << "the consumer's registration is invalid";
        return std::nullopt;
    }
    r.add_configured(std::move(reg));
    while (stepped && out.seen.size() < *stepped && out.cycles < kCyclesAtMost) {
        if (auto step = r.tick_once(); !step.ok()) {
            ADD_FAILURE() << step.error().to_string();
            return std::nullopt;
        }
    }
    if (auto run = stepped ? TResult<>{} : r.run(); !run.ok()) {
        ADD_FAILURE() << run.error().to_string();
        return std::nullopt;
    }
    console.take();
    out.ended_at = r.run_state.tick_count();
    out.console = console.out;
    return out;
}

// A session of one node recorded in ticks 2, 3 and 7, the run 5 ticks long
// (shorter than the node file: the later end holds); the node file's path.
fs::path save_session(const fs::path& dir, NodeRecording node) {
    node.session = "a/b c";
    EXPECT_TRUE(save_with_compression(node, dir / "imu@1.tavik").ok());
    SchedulerRecording rec = SchedulerRecording::create("1", "a/b c");
    rec.total_ticks = 5;
    rec.add_node_recording("imu", "imu@1.tavik");
    rec.node_ticks = TickSpan{node.first_tick, node.last_tick};
    EXPECT_TRUE(save_with_compression(rec, dir / "scheduler@1.tavik").ok());
    return dir / "imu@1.tavik";
}

// A whole session ends by itself after its last recorded tick, every message
// sent in the tick it was recorded in.
TEST_F(Recordings, AWholeSessionReplayEndsAfterItsLastTick) {
    const std::string topic = test::unique_name("rec_whole");
    auto sub = open_topic(topic);
    const fs::path dir = root() / "session";
    NodeRecording node = node_recording("imu", {2, 3, 7}, topic);
    node.snapshots[1].outputs.push_back(node.snapshots[1].outputs.front());  // two messages in tick 3
    save_session(dir, node);
    auto replay = replay_whole(dir / "scheduler@1.tavik", *sub);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->ended_at, 8u);
    EXPECT_TRUE(has_line(replay->console, "[REPLAY] Recording replayed to its end at tick 8"));
    EXPECT_EQ(replay->seen, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}, {3, 3}, {3, 3}, {7, 7}}));
}

// A whole session's replay passes over the ticks none of its nodes recorded:
// it runs a cycle for each tick its snapshots hold, however far apart they
// lie, never past a stop tick, from a start tick on.
struct PassOver {
    const char* name;
    std::vector<uint64_t> ticks;  // of the node's snapshots, each sending its tick
    uint64_t total_ticks;         // of the session
    std::optional<uint64_t> start, stop;
    std::vector<uint64_t> seen;   // in the tick each was sent in
    uint64_t ended_at;
};

class AWholeSessionReplay : public Recordings, public ::testing::WithParamInterface<PassOver> {};

TEST_P(AWholeSessionReplay, PassesOverTheTicksNoSnapshotHolds) {
    const PassOver& c = GetParam();
    const std::string topic = test::unique_name("rec_pass");
    auto sub = open_topic(topic);
    const fs::path dir = root() / "session";
    fs::create_directories(dir);
    ASSERT_TRUE(save_with_compression(node_recording("imu", c.ticks, topic), dir / "imu@1.tavik").ok());
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = c.total_ticks;
    rec.add_node_recording("imu", "imu@1.tavik");
    rec.node_ticks = TickSpan{c.ticks.front(), c.ticks.back()};
    ASSERT_TRUE(save_with_compression(rec, dir / "scheduler@1.tavik").ok());
    auto replay = replay_whole(dir / "scheduler@1.tavik", *sub, c.start, c.stop);
    ASSERT_TRUE(replay);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (const uint64_t t : c.seen) seen.emplace_back(t, t);
    EXPECT_EQ(replay->seen, seen);
    EXPECT_EQ(replay->cycles, c.seen.size());
    EXPECT_EQ(replay->ended_at, c.ended_at);
}

constexpr uint64_t kFar = 1'000'000'000'000;
constexpr uint64_t kLastTick = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Ticks, AWholeSessionReplay,
    ::testing::Values(PassOver{"from_its_first_tick", {2, 3, 7}, 5, {}, {}, {2, 3, 7}, 8},
                      PassOver{"moved_far", {kFar + 2, kFar + 3, kFar + 7}, 5, {}, {}, {kFar + 2, kFar + 3, kFar + 7},
                               kFar + 8},
                      PassOver{"to_a_stop_tick_between", {2, 3, 7}, 5, {}, 5, {2, 3}, 5},
                      PassOver{"from_a_start_tick_between", {2, 3, 7}, 5, 4, {}, {7}, 8},
                      PassOver{"of_a_run_longer_than_a_replay_takes", {0, kFar}, kReplayTickLimit, {}, {}, {0, kFar},
                               kFar + 1},
                      PassOver{"to_the_last_tick_but_one", {kLastTick - 3, kLastTick - 1}, 5, {}, {},
                               {kLastTick - 3, kLastTick - 1}, kLastTick}),
    [](const auto& info) { return std::string(info.param.name); });

// A session whose program set its tick count back while it recorded replays
// as recorded: each snapshot once, in the order recorded, the replay setting
// its count back where the session says (in a run or stepped, passing over
// the ticks no snapshot holds), never past a stop tick the session's count
// reached first, from a start tick on where the count first reached it.
struct SetBackPlayback {
    const char* name;
    std::vector<TickSetBack> set_backs;
    // Each node's snapshots: their tick and the set-backs they came after;
    // snapshot j of node i sends the stamp 1000 * (i + 1) + j.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> nodes;
    bool stepped;
    std::optional<uint64_t> start, stop;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // (tick, stamp)
    uint64_t ended_at;  // of a run; stepped, the tick after the last step
};

// Saves in `dir` a session whose program set its tick count back at
// `set_backs`, of the nodes n0, n1, ... whose snapshots `nodes` gives (their
// tick and the set-backs they came after), snapshot j of node i sending the
// stamp 1000 * (i + 1) + j on `topic`; its session file.
fs::path save_snapshots_session(const fs::path& dir, const std::string& topic,
                                const std::vector<TickSetBack>& set_backs,
                                const std::vector<std::vector<std::pair<uint64_t, uint64_t>>>& nodes) {
    fs::create_directories(dir);
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = 100;
    rec.set_backs = set_backs;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::string name = fmt::format("n{}", i);
        NodeRecording node = NodeRecording::create(name, "1", "s");
        for (size_t j = 0; j < nodes[i].size(); ++j) {
            NodeTickSnapshot snap;
            snap.tick = nodes[i][j].first;
            snap.set_backs = nodes[i][j].second;
            snap.timestamp_us = 1'000'000 + 10'000 * j;
            snap.outputs = {{topic, bytes_of(msg::CmdVel{1000 * (i + 1) + j, 0.0f, 0.0f})}};
            node.snapshots.push_back(snap);
        }
        node.first_tick = node.snapshots.front().tick;
        node.last_tick = node.snapshots.back().tick;
        test::span_stamps(node);
        EXPECT_TRUE(save_with_compression(node, dir / (name + "@1.tavik")).ok());
        rec.add_node_recording(name, name + "@1.tavik");
        const auto [low, high] = std::minmax_element(nodes[i].begin(), nodes[i].end());
        const TickSpan span{low->first, high->first};
        rec.node_ticks = rec.node_ticks ? TickSpan{std::min(rec.node_ticks->first, span.first),
                                                   std::max(rec.node_ticks->last, span.last)}
                                        : span;
    }
    EXPECT_TRUE(save_with_compression(rec, dir / "scheduler@1.tavik").ok());
    return dir / "scheduler@1.tavik";
}

class ASetBackSession : public Recordings, public ::testing::WithParamInterface<SetBackPlayback> {};

TEST_P(ASetBackSession, ReplaysEachSnapshotOnceInTheOrderRecorded) {
    const SetBackPlayback& c = GetParam();
    const std::string topic = test::unique_name("rec_back");
    auto sub = open_topic(topic);
    const fs::path session = save_snapshots_session(root() / "session", topic, c.set_backs, c.nodes);
    auto replay = replay_whole(session, *sub, c.start, c.stop,
                               c.stepped ? std::optional<size_t>(c.seen.size()) : std::nullopt);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->seen, c.seen);
    EXPECT_EQ(replay->ended_at, c.ended_at);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, ASetBackSession,
    ::testing::Values(
        SetBackPlayback{"set_back_below_its_last",
                        {{4, 1}},
                        {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
                        false, {}, {},
                        {{0, 1000}, {1, 1001}, {2, 1002}, {3, 1003}, {1, 1004}, {2, 1005}, {3, 1006}, {4, 1007}},
                        5},
        SetBackPlayback{"two_nodes_across_a_set_back",
                        {{3, 0}},
                        {{{0, 0}, {2, 0}, {0, 1}}, {{1, 0}, {1, 1}, {3, 1}}},
                        false, {}, {},
                        {{0, 1000}, {1, 2000}, {2, 1001}, {0, 1002}, {1, 2001}, {3, 2002}},
                        4},
        SetBackPlayback{"passing_over_the_ticks_between",
                        {{10, 2}},
                        {{{0, 0}, {5, 0}, {2, 1}, {4, 1}}},
                        false, {}, {},
                        {{0, 1000}, {5, 1001}, {2, 1002}, {4, 1003}},
                        5},
        SetBackPlayback{"stepped_through_the_ticks_between",
                        {{10, 2}},
                        {{{0, 0}, {5, 0}, {2, 1}, {4, 1}}},
                        true, {}, {},
                        {{0, 1000}, {5, 1001}, {2, 1002}, {4, 1003}},
                        5},
        SetBackPlayback{"two_set_backs_stepped",
                        {{2, 0}, {2, 1}},
                        {{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {1, 2}}},
                        true, {}, {},
                        {{0, 1000}, {1, 1001}, {0, 1002}, {1, 1003}, {1, 1004}},
                        2},
        SetBackPlayback{"to_a_stop_tick_before_the_set_back",
                        {{10, 2}},
                        {{{0, 0}, {5, 0}, {2, 1}, {4, 1}}},
                        false, {}, 3,
                        {{0, 1000}},
                        3},
        SetBackPlayback{"to_a_stop_tick_reached_after_the_set_back",
                        {{3, 0}},
                        {{{0, 0}, {2, 0}, {1, 1}, {5, 1}, {8, 1}}},
                        false, {}, 6,
                        {{0, 1000}, {2, 1001}, {1, 1002}, {5, 1003}},
                        6},
        SetBackPlayback{"from_a_start_tick_before_the_set_back",
                        {{10, 2}},
                        {{{0, 0}, {5, 0}, {2, 1}, {4, 1}}},
                        false, 4, {},
                        {{5, 1001}, {2, 1002}, {4, 1003}},
                        5}),
    [](const auto& info) { return std::string(info.param.name); });

// A replay's stop and start ticks hold in its run and its tick_once() steps
// alike: each step runs the cycle its run would, at the tick that cycle runs
// at and placing what it places, and a step from where the run ends on
// places nothing. A stop tick ends the replay where the session's count
// first reaches it, a start tick seeks to where the count first reached it
// (past a node's last snapshot, none of its snapshots is placed): before,
// inside, at the ends of and past a session whose snapshots lie a tick
// apart, one whose nodes end apart, and one whose count was set back.
struct StopStart {
    const char* name;
    std::vector<TickSetBack> set_backs;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> nodes;  // as save_snapshots_session takes them
    std::optional<uint64_t> start, stop;
    // The snapshots placed, in turn, as (node, snapshot) indices.
    std::vector<std::pair<size_t, size_t>> placed;
};
void PrintTo(const StopStart& c, std::ostream* os) { *os << c.name; }

// Snapshots of one stretch at every second tick from `first` to `last`, after
// `set_backs` set-backs.
std::vector<std::pair<uint64_t, uint64_t>> every_other(uint64_t first, uint64_t last, uint64_t set_backs = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t t = first; t <= last; t += 2) out.emplace_back(t, set_backs);
    return out;
}

// Snapshots `from` to `to` of node `node`.
std::vector<std::pair<size_t, size_t>> snapshots(size_t node, size_t from, size_t to) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t j = from; j <= to; ++j) out.emplace_back(node, j);
    return out;
}

// Ticks 10 to 28, set back from 20 to 13 after tick 18, then ticks 14 to 22.
std::vector<std::pair<uint64_t, uint64_t>> set_back_stretches() {
    auto out = every_other(10, 18);
    for (const auto& s : every_other(14, 22, 1)) out.push_back(s);
    return out;
}

class AReplayStoppedOrStarted : public Recordings, public ::testing::WithParamInterface<StopStart> {};

TEST_P(AReplayStoppedOrStarted, PlacesTheSameInItsRunAndItsSteps) {
    const StopStart& c = GetParam();
    const std::string topic = test::unique_name("rec_ends");
    auto sub = open_topic(topic);
    const fs::path session = save_snapshots_session(root() / "session", topic, c.set_backs, c.nodes);
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (const auto& [i, j] : c.placed) expected.emplace_back(c.nodes[i][j].first, 1000 * (i + 1) + j);
    auto run = replay_whole(session, *sub, c.start, c.stop);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->seen, expected);
    // As many steps as a replay of these runs at most: past its end, none
    // places anything.
    auto steps = replay_whole(session, *sub, c.start, c.stop, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->each_cycle.size(), kCyclesAtMost);
    ASSERT_GE(steps->each_cycle.size(), run->each_cycle.size());
    for (size_t k = 0; k < steps->each_cycle.size(); ++k) {
        if (k < run->each_cycle.size()) {
            EXPECT_EQ(steps->each_cycle[k], run->each_cycle[k]) << "cycle " << k;
        } else {
            EXPECT_TRUE(steps->each_cycle[k].second.empty()) << "step " << k << " at tick " << steps->each_cycle[k].first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, AReplayStoppedOrStarted,
    ::testing::Values(StopStart{"stop_before_it", {}, {every_other(10, 28)}, {}, 5, {}},
                      StopStart{"stop_at_its_first_tick", {}, {every_other(10, 28)}, {}, 10, {}},
                      StopStart{"stop_inside_it", {}, {every_other(10, 28)}, {}, 15, snapshots(0, 0, 2)},
                      StopStart{"stop_at_its_last_tick", {}, {every_other(10, 28)}, {}, 28, snapshots(0, 0, 8)},
                      StopStart{"stop_past_it", {}, {every_other(10, 28)}, {}, 100, snapshots(0, 0, 9)},
                      StopStart{"start_before_it", {}, {every_other(10, 28)}, 5, {}, snapshots(0, 0, 9)},
                      StopStart{"start_inside_it", {}, {every_other(10, 28)}, 15, {}, snapshots(0, 3, 9)},
                      StopStart{"start_at_its_last_tick", {}, {every_other(10, 28)}, 28, {}, snapshots(0, 9, 9)},
                      StopStart{"start_past_it", {}, {every_other(10, 28)}, 100, {}, {}},
                      StopStart{"start_and_stop_inside_it", {}, {every_other(10, 28)}, 13, 19, snapshots(0, 2, 4)},
                      StopStart{"start_past_the_last_tick_of_one_node",
                                {},
                                {every_other(10, 28), every_other(10, 12)},
                                16,
                                {},
                                snapshots(0, 3, 9)},
                      StopStart{"stop_before_a_set_back", {{20, 13}}, {set_back_stretches()}, {}, 15, snapshots(0, 0, 2)},
                      StopStart{"stop_where_the_count_was_set_back", {{20, 13}}, {set_back_stretches()}, {}, 20,
                                snapshots(0, 0, 4)},
                      StopStart{"stop_reached_after_a_set_back", {{20, 13}}, {set_back_stretches()}, {}, 21,
                                snapshots(0, 0, 8)},
                      StopStart{"start_before_a_set_back", {{20, 13}}, {set_back_stretches()}, 15, {}, snapshots(0, 3, 9)},
                      StopStart{"start_where_the_count_was_set_back", {{20, 13}}, {set_back_stretches()}, 20, {},
                                snapshots(0, 5, 9)},
                      StopStart{"start_reached_after_a_set_back", {{20, 13}}, {set_back_stretches()}, 21, {},
                                snapshots(0, 9, 9)},
                      StopStart{"start_past_a_set_back_session", {{20, 13}}, {set_back_stretches()}, 30, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that sets its tick count back while it records saves a session
// that says where (its set_backs) and node files whose snapshots count the
// set-backs before them; the ticks it spans are those its count ran over.
// Its replay, recorded in turn, records the set-backs it made.
TEST_F(Recordings, ARecordingSaysWhereItsProgramSetItsTickCountBack) {
    const std::string topic = test::unique_name("rec_set_back");
    auto sub = open_topic(topic);
    auto pub = open_topic(topic);
    fs::path session_file;
    {
        SimScheduler s;
        RecordingConfigYaml y = RecordingConfigYaml::full();
        y.session = "set_back";
        Console console;
        s.sched.apply_recording_config(y);
        auto n = s.add("drive");
        n->on_tick = [pub, node = n.get()] { pub->send(msg::CmdVel{static_cast<uint64_t>(node->ticks), 0.0f, 0.0f}); };
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
        s.sched.start_at_tick(5);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
        auto files = s.sched.stop_recording();
        ASSERT_TRUE(files.ok());
        session_file = scheduler_file(*files);
        auto node = load_recording<NodeRecording>((*files)[0]);
        ASSERT_TRUE(node.ok()) << node.error().to_string();
        ASSERT_EQ(node->snapshots.size(), 20u);
        EXPECT_EQ(node->snapshots[9].set_backs, 0u);
        EXPECT_EQ(node->snapshots[10].set_backs, 1u);
        EXPECT_EQ(node->snapshots[10].tick, 5u);
    }
    auto session = load_recording<SchedulerRecording>(session_file);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ(session->set_backs, (std::vector<TickSetBack>{{10, 5}}));
    EXPECT_EQ(session->total_ticks, 20u);
    EXPECT_EQ(session->node_ticks, (TickSpan{0, 14}));
    drain(*sub);
    {
        RecordSessionEnv env;  // the replay records itself
        auto replay = replay_whole(session_file, *sub);
        ASSERT_TRUE(replay);
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (uint64_t i = 0; i < 20; ++i) expected.emplace_back(i < 10 ? i : i - 5, i + 1);
        EXPECT_EQ(replay->seen, expected);
        EXPECT_EQ(replay->ended_at, 15u);
    }
    const auto again = files_starting(base() / "flight", "scheduler@");
    ASSERT_EQ(again.size(), 1u);
    auto recorded_again = load_recording<SchedulerRecording>(again.front());
    ASSERT_TRUE(recorded_again.ok()) << recorded_again.error().to_string();
    EXPECT_EQ(recorded_again->set_backs, (std::vector<TickSetBack>{{10, 5}}));
}

// While a scheduler records, a cycle at the last tick count there is (which
// no recording holds: a replay could not end after it) is refused, and a run
// that reaches it ends there; what was recorded before is saved and replays.
TEST_F(Recordings, NoCycleRunsAtTheLastTickThereIsWhileTheSchedulerRecords) {
    constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
    SimScheduler s;
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.session = "last";
    Console console;
    s.sched.apply_recording_config(y);
    auto n = s.add("drive");
    s.sched.start_at_tick(kLast - 1);
    ASSERT_TRUE(s.sched.tick_once().ok());
    auto refused = s.sched.tick_once();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("reached 18446744073709551615, the last there is, while it recorded"),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(n->ticks, 1);
    s.sched.start_at_tick(kLast - 3);
    auto ran = s.sched.run();
    ASSERT_FALSE(ran.ok());
    EXPECT_NE(ran.error().to_string().find("so the run ends here"), std::string::npos) << ran.error().to_string();
    EXPECT_EQ(n->ticks, 4);
    EXPECT_EQ(s.sched.run_state.tick_count(), kLast);
    console.take();
    EXPECT_TRUE(has_line(console.out, "[RECORDING] Session saved (2 files)"));
    const auto files = files_starting(base() / "last", "scheduler@");
    ASSERT_EQ(files.size(), 1u);
    Console replaying;
    auto replay = Scheduler::replay_from(files.front());
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    EXPECT_EQ(replay->record.replay()->end(), (ReplayPosition{kLast, 1}));
}

// However many ticks its nodes recorded, a whole session's replay ends once it
// ran the most cycles a replay takes.
TEST(ReplayLength, AWholeSessionsReplayEndsAfterTheMostTicksAReplayTakes) {
    RecordReplay record;
    record.add_replayer("imu", NodeReplayer(node_recording("imu", {0, kFar}), ReplayPacing::ByTick));
    record.replay()->set_end_tick(kFar + 1);
    uint64_t tick = record.cycle_tick(0);  // each cycle counts
    ASSERT_EQ(record.replay()->cycles(), 1u);
    while (record.replay()->cycles() < kReplayTickLimit) record.replay()->count_cycle();
    ASSERT_EQ(record.end_of_run(tick), std::nullopt);
    tick = record.cycle_tick(tick);
    EXPECT_EQ(record.end_of_run(tick),
              fmt::format("[REPLAY] Replay ended at tick 0, after the {} ticks a replay takes at most",
                          kReplayTickLimit));
}

// A session saved by the previous version (container version 1 in both files,
// record format 2 in the node file) replays the same way, its tick count 0 as
// the earlier writers of that version left it whatever their runs spanned.
TEST_F(Recordings, ASessionOfVersionOneFilesReplaysWhole) {
    const std::string topic = test::unique_name("rec_v1");
    auto sub = open_topic(topic);
    const fs::path dir = root() / "session";
    const fs::path node_file = save_session(dir, node_recording("imu", {2, 3, 7}, topic));
    NodeRecording node = *load_recording<NodeRecording>(node_file);
    node.format_version = 2;
    test::save_as_version(node, node_file, 1);
    SchedulerRecording session = *load_recording<SchedulerRecording>(dir / "scheduler@1.tavik");
    session.node_files_complete = false;
    session.total_ticks = 0;
    test::save_as_version(session, dir / "scheduler@1.tavik", 1);
    auto loaded = load_recording<NodeRecording>(node_file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->format_version, 2u);
    auto replay = replay_whole(dir / "scheduler@1.tavik", *sub);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->ended_at, 8u);
    EXPECT_EQ(replay->seen, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}, {3, 3}, {7, 7}}));
}

// Replay schedulers get a name the control topic and the registry take: the
// run has operator control and publishes its registry.
TEST_F(Recordings, AReplaySchedulerNameIsAcceptedByTheControlTopicAndTheRegistry) {
    struct Case {
        const char* session;
        const char* name;
    };
    for (const Case& c : {Case{"flight", "Replay_flight"}, Case{"a/b c(1)", "Replay_a_b_c_1_"},
                          Case{"..", "Replay_._"}, Case{"", "Replay_"}, Case{"x.y-z", "Replay_x.y-z"}}) {
        // One node recorded in two ticks: the replay runs them.
        NodeRecording node = node_recording("imu", {0, 1}, test::unique_name("rec_name"));
        node.session = c.session;
        ASSERT_TRUE(save_with_compression(node, root() / "imu@1.tavik").ok());
        SchedulerRecording rec = SchedulerRecording::create("1", c.session);
        rec.total_ticks = 2;
        rec.add_node_recording("imu", "imu@1.tavik");
        rec.node_ticks = TickSpan{0, 1};
        const fs::path p = root() / "scheduler@1.tavik";
        ASSERT_TRUE(save_with_compression(rec, p).ok());
        auto time = std::make_shared<test::SimTime>();
        Console console;
        auto replay = Scheduler::replay_from(p, std::make_shared<test::SimLoopTime>(time));
        ASSERT_TRUE(replay.ok());
        Scheduler& r = *replay;
        if (r.platform.capabilities) r.platform.capabilities->memlock_ok = false;
        r.platform.executor_launchers = {};
        EXPECT_EQ(r.settings.name, c.name);
        bool control = false, registry = false;
        auto script = std::make_shared<test::Script>();
        script->on_tick = [&] {
            control = control || (r.monitors.run_files && r.monitors.run_files->control_topic_open());
            registry = registry || r.discovery.registry() != nullptr;
        };
        NodeRegistration reg(std::make_unique<test::ScriptedNode>("probe", script));
        ASSERT_TRUE(reg.validate().ok());
        r.add_configured(std::move(reg));
        ASSERT_TRUE(r.run().ok());
        console.take();
        EXPECT_TRUE(control) << c.session;
        EXPECT_TRUE(registry) << c.session;
        for (const auto& line : console.out) EXPECT_EQ(line.find("could not be created"), std::string::npos) << line;
    }
    // A session that names no node, alone in its folder.
    fs::remove(root() / "imu@1.tavik");
    SchedulerRecording rec = SchedulerRecording::create("1", std::string(400, 'x'));
    const fs::path p = root() / "scheduler@1.tavik";
    ASSERT_TRUE(save_with_compression(rec, p).ok());
    Console console;
    auto replay = Scheduler::replay_from(p);
    ASSERT_TRUE(replay.ok());
    EXPECT_EQ(("tavik.ctl." + replay->settings.name).size(), kMaxTopicNameBytes);
}

// Cycles of a replay are paced tick_period / speed apart (10 ms here).
class ReplaySpeed : public Recordings, public ::testing::WithParamInterface<std::pair<double, int64_t>> {};

TEST_P(ReplaySpeed, PacesCyclesByTheSpeed) {
    const auto [speed, cycle_ns] = GetParam();
    const fs::path p = root() / "imu@1.tavik";
    ASSERT_TRUE(save_with_compression(node_recording("imu", {0}), p).ok());
    SimScheduler s;
    Console console;
    ASSERT_TRUE(s.sched.add_replay(p, 0).ok());
    s.sched.record.replay()->set_speed(speed);
    s.sched.stop_at_tick(3);
    const int64_t before = s.time->ns.load();
    ASSERT_TRUE(s.sched.run().ok());
    EXPECT_EQ(s.time->ns.load() - before, 3 * cycle_ns);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplaySpeed,
                         ::testing::Values(std::pair{1.0, 10'000'000L}, std::pair{2.0, 5'000'000L},
                                           std::pair{0.5, 20'000'000L}, std::pair{3.0, 3'333'333L}));

TEST_F(Recordings, ReplayControlsWithoutAReplayOnlyPrintAndSetTheTick) {
    SimScheduler s;
    Console console;
    s.sched.stop_at_tick(7).start_at_tick(3).with_override("n", "out", {1, 2});
    console.take();
    EXPECT_EQ(console.out, (std::vector<std::string>{"[REPLAY] Will stop at tick 7", "[REPLAY] Starting at tick 3",
                                                     "[REPLAY] Override set: n.out"}));
    EXPECT_EQ(s.sched.run_state.tick_count(), 3u);
    EXPECT_FALSE(s.sched.record.replaying());
}

// ---- recording on and off ----------------------------------------------------

TEST_F(Recordings, StopRecordingSavesWhatWasRecordedAndReportsTheRest) {
    SimScheduler s;
    {
        Console console;
        auto nothing = s.sched.stop_recording();
        console.take();
        ASSERT_TRUE(nothing.ok());
        EXPECT_TRUE(nothing->empty());
        EXPECT_TRUE(console.out.empty());
    }
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.session = "bench";
    y.compress = false;
    {
        Console console;
        s.sched.apply_recording_config(y);
        console.take();
        EXPECT_EQ(console.out, std::vector<std::string>{"[SCHEDULER] Recording enabled (session: bench)"});
    }
    s.add("ticked");
    s.add("idle");
    ASSERT_EQ(s.sched.record.session()->recording.node_files.size(), 2u);
    auto* rec = dynamic_cast<NodeRecorder*>(s.node("ticked").recorder.get());
    ASSERT_NE(rec, nullptr);
    rec->begin_tick(0);
    rec->end_tick(5);
    s.sched.run_state.set_tick_count(12);

    Console console;
    auto files = s.sched.stop_recording();
    console.take();
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].parent_path(), base() / "bench");
    EXPECT_EQ((*files)[0].filename().string().rfind("ticked@", 0), 0u);
    EXPECT_EQ(console.out.at(0), "[RECORDING] Saved: " + (*files)[0].string());
    // The recorder's refusal, and that the session is saved without it.
    EXPECT_EQ(console.out.at(1),
              "Failed to save recording for 'idle': Recording for 'idle' has no snapshots \u2014 nothing to save (it "
              "recorded no tick; the session is saved without it)");
    EXPECT_EQ(console.out.at(2), "[RECORDING] Saved scheduler: " + (*files)[1].string());
    EXPECT_FALSE(s.sched.record.recording_on());
    auto session = load_recording<SchedulerRecording>((*files)[1]);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->total_ticks, 12u);
    EXPECT_EQ(session->node_ticks, (TickSpan{0, 0}));  // of the one node file
    EXPECT_TRUE(session->ended_at_us.has_value());
    EXPECT_EQ(session->node_files.at("ticked"), (*files)[0].filename().string());
    // A node that recorded nothing has no file, and the session does not name one.
    EXPECT_EQ(session->node_files.count("idle"), 0u);
    EXPECT_FALSE(s.node("ticked").recorder->snapshot_open());
}

// A recording in session `session` of the nodes of `ticks`, each recording
// the ticks given, stopped at the scheduler's tick `end`; the session file
// saved (empty when it was not).
fs::path record_ticks(const std::string& session,
                      const std::vector<std::pair<std::string, std::vector<uint64_t>>>& ticks, uint64_t end) {
    SimScheduler s;
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.session = session;
    Console console;
    s.sched.apply_recording_config(y);
    for (const auto& [node, node_ticks] : ticks) {
        s.add(node);
        auto* rec = dynamic_cast<NodeRecorder*>(s.node(node).recorder.get());
        if (rec == nullptr) return {};
        for (const uint64_t t : node_ticks) {
            rec->begin_tick(t);
            rec->end_tick(1);
        }
    }
    s.sched.run_state.set_tick_count(end);
    auto files = s.sched.stop_recording();
    console.take();
    return files.ok() ? scheduler_file(*files) : fs::path();
}

// The session says which ticks its node files hold, together: from the
// oldest snapshot any of them kept to the newest; its replay loads them.
TEST_F(Recordings, ASessionSaysWhereItsNodesTicksLie) {
    const fs::path file = record_ticks("spread", {{"early", {3, 4, 7}}, {"late", {5, 9}}}, 10);
    auto session = load_recording<SchedulerRecording>(file);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->node_ticks, (TickSpan{3, 9}));
    Console console;
    auto replay = Scheduler::replay_from(file);
    console.take();
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    EXPECT_EQ(replay->nodes.size(), 2u);
}

// A session says it spans no fewer ticks than its node files hold, also when
// the program set its tick count back before the recording ended (the count
// then ends below where it began): its replay loads it.
TEST_F(Recordings, ASessionSpansNoFewerTicksThanItsNodeFilesHold) {
    const fs::path file = record_ticks("set_back", {{"n", {100, 101, 102}}}, 0);
    auto session = load_recording<SchedulerRecording>(file);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->total_ticks, 2u);
    Console console;
    auto replay = Scheduler::replay_from(file);
    console.take();
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
}

// A node admitted under a session that another replaced records into the
// later one from then on (what it recorded before goes with the session
// replaced): nothing is saved into the earlier session's folder, whose
// sessions saved before stay listed, and the later session says only where
// its own nodes' ticks lie.
TEST_F(Recordings, ASessionThatReplacedAnotherSaysOnlyWhereItsOwnNodesTicksLie) {
    ASSERT_FALSE(record_ticks("first", {{"saved_before", {0, 1}}}, 2).empty());
    SimScheduler s;
    Console console;
    for (const char* session : {"first", "second"}) {
        RecordingConfigYaml y = RecordingConfigYaml::full();
        y.session = session;
        s.sched.apply_recording_config(y);
        const std::string node = session + std::string("_node");
        s.add(node);
        auto* rec = dynamic_cast<NodeRecorder*>(s.node(node).recorder.get());
        ASSERT_NE(rec, nullptr);
        for (const uint64_t t : session == std::string("first") ? std::vector<uint64_t>{100, 101}
                                                                 : std::vector<uint64_t>{0, 1, 2}) {
            rec->begin_tick(t);
            rec->end_tick(1);
        }
    }
    auto files = s.sched.stop_recording();
    ASSERT_TRUE(files.ok());
    auto session = load_recording<SchedulerRecording>(scheduler_file(*files));
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->node_ticks, (TickSpan{0, 2}));
    auto replay = Scheduler::replay_from(scheduler_file(*files));
    console.take();
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    EXPECT_EQ(replay->nodes.size(), 1u);
    EXPECT_EQ(files_starting(base() / "first", "first_node@"), std::vector<fs::path>{});
    std::vector<std::string> listed = Scheduler::list_recordings().value();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"first", "second"}));
}

// A run longer than a replay takes saves a session that long: it replays,
// to the last tick its nodes recorded.
TEST_F(Recordings, ARunLongerThanTheReplayLimitIsSavedWithinIt) {
    const fs::path file = record_ticks("long", {{"ticked", {kReplayTickLimit + 5}}}, kReplayTickLimit + 12);
    auto session = load_recording<SchedulerRecording>(file);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->total_ticks, kReplayTickLimit);
    EXPECT_EQ(session->node_ticks, (TickSpan{kReplayTickLimit + 5, kReplayTickLimit + 5}));
    Console console;
    auto replay = Scheduler::replay_from(file);
    console.take();
    ASSERT_TRUE(replay.ok()) << replay.error().to_string();
    EXPECT_EQ(replay->record.replay()->end_tick(), kReplayTickLimit + 6);
}

// Every single-stepped tick's execution order is kept, spooled as it comes
// (a long tick_once session does not hold it in memory) and saved whole.
TEST_F(Recordings, SingleSteppedTicksKeepTheirExecutionOrder) {
    constexpr uint64_t kSteps = 20'000;  // several spool write-outs
    SimScheduler s;
    {
        Console console;
        RecordingConfigYaml y = RecordingConfigYaml::full();
        y.session = "steps";
        s.sched.apply_recording_config(y);
    }
    s.add("step_b", [](NodeRegistration& r) { r.order = 2; });
    s.add("step_a", [](NodeRegistration& r) { r.order = 1; });
    Console console;
    for (uint64_t i = 0; i < kSteps; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
    EXPECT_GT(s.sched.record.session()->steps.items(), 0u);
    EXPECT_LT(s.sched.record.session()->steps.buffer().size(), 2 * RecordingSpool::kWriteOut);
    auto files = s.sched.stop_recording();
    console.take();
    ASSERT_TRUE(files.ok());
    auto session = load_recording<SchedulerRecording>(scheduler_file(*files));
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    ASSERT_EQ(session->execution_order.size(), kSteps);
    const std::vector<std::string> order{"step_a", "step_b"};
    EXPECT_EQ(session->execution_order.front(), order);
    EXPECT_EQ(session->execution_order.back(), order);
    EXPECT_EQ(std::count(session->execution_order.begin(), session->execution_order.end(), order),
              static_cast<std::ptrdiff_t>(kSteps));
}

TEST_F(Recordings, ConfigurationReplacesARecordingAndRunPreparationStartsOne) {
    SimScheduler s;
    SchedulerConfig config;
    config.recording = RecordingConfigYaml::full();
    config.recording->session = "one";
    {
        Console console;
        s.sched.apply_config(config);
        config.recording->session = "two";
        s.sched.apply_config(config);
    }
    ASSERT_TRUE(s.sched.record.recording_on());
    EXPECT_EQ(s.sched.record.session()->config.session, "two");

    SimScheduler later;
    config.recording->enabled = false;
    {
        Console console;
        later.sched.apply_config(config);
        EXPECT_FALSE(later.sched.record.recording_on());
        later.sched.settings.recording_config->enabled = true;
        later.sched.finalize_and_init();
    }
    ASSERT_TRUE(later.sched.record.recording_on());
    EXPECT_EQ(later.sched.record.session()->config.session, "two");
}

TEST_F(Recordings, DeletingNeedsASinglePlainSessionName) {
    auto r = Scheduler::delete_recording("../x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TavikError::Kind::Contextual);
    EXPECT_EQ(r.error().to_string().rfind("deleting recording session '../x'", 0), 0u);
    auto none = Scheduler::list_recordings();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tavik
