// Black box: record JSON pinned by golden text, the write-ahead log and its
// flush interval and a fork() child's share of it, the bounded ring, the dump
// document and the shared lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "scheduling/telemetry/blackbox.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Counts line feeds only, so text after the last line feed is not counted as a line; each log
// record ends with one, so the count equals the records written.
size_t line_count(const fs::path& p) {
    const std::string text = test::read_file(p);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// lstat does not follow a symbolic link. Its result is unchecked, but st is zeroed first, so a
// missing path reads as mode 0. The mask drops the file-type bits and keeps only permission,
// setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Capacity is the size in bytes divided by 200, rounded down. For example, 1 MB is 1048576 / 200 =
// 5242.88, so 5242 records. Zero megabytes is expected to give 1000 records. For UINT64_MAX the
// expectation is UINT64_MAX / 200, so the byte count must stop at the largest value rather than
// wrap.
TEST(BlackBoxRing, CapacityFromTheSizeInMegabytes) {
    EXPECT_EQ(BlackBox(0).max_records(), 1000u);
    EXPECT_EQ(BlackBox(1).max_records(), 5242u);
    EXPECT_EQ(BlackBox(10).max_records(), 52428u);
    EXPECT_EQ(BlackBox(100).max_records(), 524288u);
    EXPECT_EQ(BlackBox(UINT64_MAX).max_records(), UINT64_MAX / 200);
}

// Pairs one event with the exact compact JSON it must serialize to.
struct RecordCase {
    BlackBoxEvent event;
    std::string json;
};

TEST(BlackBoxRecordJson, EveryKindCompactGolden) {
    // Each case uses the same timestamp and tick, so the only difference between the expected
    // texts is the event object, which is keyed by the alternative's name.
    const std::vector<RecordCase> cases = {
        {bbe::SchedulerStart{"robot", 3, "rate=100Hz"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"SchedulerStart":{"name":"robot","node_count":3,"config":"rate=100Hz"}}})"},
        {bbe::SchedulerStop{"Normal shutdown", 420},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"SchedulerStop":{"reason":"Normal shutdown","total_ticks":420}}})"},
        {bbe::NodeAdded{"cam", 5},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NodeAdded":{"name":"cam","order":5}}})"},
        {bbe::NodeTick{"cam", 12, true},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NodeTick":{"name":"cam","duration_us":12,"success":true}}})"},
        {bbe::NodeError{"cam", "boom \"x\"\n", Severity::Fatal},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NodeError":{"name":"cam","error":"boom \"x\"\n","severity":"Fatal"}}})"},
        {bbe::DeadlineMiss{"cam", 1000, 1500},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"DeadlineMiss":{"name":"cam","deadline_us":1000,"actual_us":1500}}})"},
        {bbe::BudgetViolation{"cam", 200, 300},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"BudgetViolation":{"name":"cam","budget_us":200,"actual_us":300}}})"},
        {bbe::LearningComplete{50, "fast"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"LearningComplete":{"duration_ms":50,"tier_summary":"fast"}}})"},
        {bbe::EmergencyStop{"Safety monitor triggered emergency stop"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"EmergencyStop":{"reason":"Safety monitor triggered emergency stop"}}})"},
        {bbe::NetPeerDiscovered{"10.0.0.2:9000", 4},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NetPeerDiscovered":{"peer_addr":"10.0.0.2:9000","topic_count":4}}})"},
        {bbe::NetPeerLost{"10.0.0.2:9000", "timeout"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NetPeerLost":{"peer_addr":"10.0.0.2:9000","reason":"timeout"}}})"},
        {bbe::NetReplicationStarted{2},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NetReplicationStarted":{"peer_count":2}}})"},
        {bbe::NetImportRejected{"cmd_vel", "10.0.0.2:9000"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"NetImportRejected":{"topic":"cmd_vel","peer_addr":"10.0.0.2:9000"}}})"},
        {bbe::Custom{"safety", "2 nodes stopped"},
         R"({"timestamp_us":1700000000123456,"tick":7,"event":{"Custom":{"category":"safety","message":"2 nodes stopped"}}})"},
    };
    // Ties the case list to the variant's size, so a new BlackBoxEvent alternative without a
    // golden text fails here instead of going untested.
    ASSERT_EQ(cases.size(), std::variant_size_v<BlackBoxEvent>);
    for (const auto& c : cases) {
        EXPECT_EQ(black_box_record_json(BlackBoxRecord{1700000000123456, 7, c.event}), c.json);
    }
}

// With an indent of 2, each nesting level adds two spaces and the text ends at the closing brace
// with no line feed.
TEST(BlackBoxRecordJson, IndentedGolden) {
    EXPECT_EQ(black_box_record_json(BlackBoxRecord{0, 1, bbe::EmergencyStop{"stop"}}, 2),
              "{\n"
              "  \"timestamp_us\": 0,\n"
              "  \"tick\": 1,\n"
              "  \"event\": {\n"
              "    \"EmergencyStop\": {\n"
              "      \"reason\": \"stop\"\n"
              "    }\n"
              "  }\n"
              "}");
}

// Passing a directory that does not exist yet checks that with_path creates the missing levels:
// the directory gets mode 0700 and the log 0600. The first record is at tick 0 and the one after
// increment_tick at tick 1. The timestamp bound shows timestamps are wall-clock microseconds since
// the epoch. After flush, the log holds each record's compact JSON followed by one line feed, in
// recording order.
TEST(BlackBoxLog, DirectoryAndLogArePrivateAndRecordsAppendAsLines) {
    test::TempDir tmp("tavik_blackbox");
    const auto dir = tmp.path() / ".tavik" / "blackbox";
    BlackBox box = BlackBox(1).with_path(dir);
    EXPECT_TRUE(box.has_log());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "blackbox.wal"), 0600u);
    ASSERT_TRUE(box.dump_path().has_value());
    EXPECT_EQ(*box.dump_path(), dir / "blackbox.json");

    box.record(bbe::SchedulerStart{"s", 2, "rate=100Hz"});
    box.increment_tick();
    box.record(bbe::Custom{"safety", "1 nodes stopped"});
    box.flush();
    const std::string wal = test::read_file(dir / "blackbox.wal");
    const auto& recs = box.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].tick, 0u);
    EXPECT_EQ(recs[1].tick, 1u);
    EXPECT_GT(recs[0].timestamp_us, 1600000000000000u);
    EXPECT_EQ(wal, black_box_record_json(recs[0]) + "\n" + black_box_record_json(recs[1]) + "\n");
}

// Records are buffered: 63 records leave the log empty, the 64th writes all 64 at once, and the
// 65th waits in the buffer again.
TEST(BlackBoxLog, WrittenOutEverySixtyFourRecords) {
    test::TempDir tmp("tavik_blackbox");
    BlackBox box = BlackBox(1).with_path(tmp.path());
    const auto wal = tmp.path() / "blackbox.wal";
    for (int i = 0; i < 63; ++i) box.record(bbe::NetReplicationStarted{1});
    EXPECT_EQ(line_count(wal), 0u);
    box.record(bbe::NetReplicationStarted{1});
    EXPECT_EQ(line_count(wal), 64u);
    box.record(bbe::NetReplicationStarted{1});
    EXPECT_EQ(line_count(wal), 64u);
}

// The records a fork() child inherited in the log's buffer are its parent's,
// which writes them: the child writes only its own.
TEST(BlackBoxLog, AForkChildWritesOnlyItsOwnRecords) {
    // Two records sit in the parent's buffer at the fork, so the child's copy of the buffer holds
    // them too.
    test::TempDir tmp("tavik_blackbox");
    BlackBox box = BlackBox(1).with_path(tmp.path());
    const auto wal = tmp.path() / "blackbox.wal";
    box.record(bbe::SchedulerStart{"parent", 1, "rate=100Hz"});
    box.record(bbe::NetReplicationStarted{1});
    EXPECT_EQ(test::run_in_child([&] {
                  box.record(bbe::Custom{"child", "own"});
                  box.flush();
                  return 0;
              }),
              0);
    box.flush();
    const std::string text = test::read_file(wal);
    EXPECT_EQ(line_count(wal), 3u) << text;
    // The child's line comes before the first line feed because the parent flushes its own
    // buffered records only after the child has ended.
    EXPECT_LT(text.find("\"child\""), text.find('\n')) << text;  // the child wrote first
    // SchedulerStart appears exactly once, so the child did not also write the parent's buffered
    // record it inherited.
    EXPECT_EQ(text.find("SchedulerStart"), text.rfind("SchedulerStart")) << text;
}

// A program that closed the log's number and opened a file of its own under
// it - a fork child of the process that opened the log, or that process
// itself: that file stays the program's, and the records still reach the
// log, the ones buffered before included.
class BlackBoxReusedNumber : public ::testing::TestWithParam<bool> {};

// When the parameter is true, the box is made before the fork and the child uses the inherited
// copy. When it is false, the child makes its own box and buffers one record before reusing the
// number.
TEST_P(BlackBoxReusedNumber, TheProgramsFileGetsNoRecord) {
    const bool in_child = GetParam();
    test::TempDir tmp("tavik_blackbox");
    std::optional<BlackBox> parents;
    if (in_child) parents.emplace(BlackBox(1).with_path(tmp.path()));
    const auto wal = tmp.path() / "blackbox.wal";
    const auto own = tmp.path() / "own";
    EXPECT_EQ(test::run_in_child([&] {
                  std::optional<BlackBox> mine;
                  if (!in_child) {
                      mine.emplace(BlackBox(1).with_path(tmp.path()));
                      mine->record(bbe::Custom{"process", "before"});
                  }
                  BlackBox& box = in_child ? *parents : *mine;
                  // Each descriptor whose link points at the log gets a fresh file dup2'd under
                  // its number. Entries that fail to read as links give an error and an empty
                  // path, so they are skipped. If the open or dup2 fails, the child returns 1 and
                  // the test fails.
                  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                      std::error_code ec;
                      if (fs::read_symlink(e.path(), ec) != wal) continue;
                      const int number = std::stoi(e.path().filename().string());
                      const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                      if (fd < 0 || ::dup2(fd, number) != number) return 1;
                      ::close(fd);
                  }
                  box.record(bbe::Custom{"child", "own"});
                  box.flush();
                  return 0;
              }),
              0);
    // The file under the reused number was created empty and must stay empty.
    EXPECT_EQ(test::read_file(own), "");
    // In the fork-child case, only the child's record reaches the log. In the process case, the
    // record buffered before the descriptor was replaced also arrives, making 2 lines.
    EXPECT_EQ(line_count(wal), in_child ? 1u : 2u);
}

// Names the two instantiations by where the log was opened, instead of by 0 and 1.
INSTANTIATE_TEST_SUITE_P(Where, BlackBoxReusedNumber, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ForkChild" : "Process"); });

// Capacity 0 means a ring of 1000, and 1001 records are written. The record with peer_count 0 is
// the one dropped, so the front record has peer_count 1 and one record is counted lost.
TEST(BlackBoxRing, AFullRingDropsTheOldestAndTheLogKeepsEverything) {
    test::TempDir tmp("tavik_blackbox");
    {
        BlackBox box = BlackBox(0).with_path(tmp.path());
        for (uint64_t i = 0; i <= 1000; ++i) box.record(bbe::NetReplicationStarted{i});
        EXPECT_EQ(box.records().size(), 1000u);
        EXPECT_EQ(box.lost_records(), 1u);
        EXPECT_EQ(std::get<bbe::NetReplicationStarted>(box.records().front().event).peer_count, 1u);
    }  // discarding writes out the rest of the log
    // 960 lines (15 batches of 64) were written while recording; the remaining 41 are written when
    // the box is destroyed at the end of the block.
    EXPECT_EQ(line_count(tmp.path() / "blackbox.wal"), 1001u);
}

// The pattern has a space after the colon, so it matches only the indented form that the dump
// uses.
std::string without_timestamps(const std::string& text) {
    return std::regex_replace(text, std::regex("\"timestamp_us\": [0-9]+"), "\"timestamp_us\": T");
}

// A save with an empty ring still writes a document, with lost_records 0 and an empty events array
// and no trailing line feed.
TEST(BlackBoxDump, IndentedDocumentGolden) {
    test::TempDir tmp("tavik_blackbox");
    BlackBox box = BlackBox(1).with_path(tmp.path());
    ASSERT_TRUE(box.save().ok());
    EXPECT_EQ(test::read_file(tmp.path() / "blackbox.json"), "{\n  \"lost_records\": 0,\n  \"events\": []\n}");

    box.record(bbe::SchedulerStart{"s", 1, "rate=100Hz"});
    box.increment_tick();
    box.record(bbe::NodeError{"n", "tick failed", Severity::Fatal});
    ASSERT_TRUE(box.save().ok());
    EXPECT_EQ(without_timestamps(test::read_file(tmp.path() / "blackbox.json")),
              "{\n"
              "  \"lost_records\": 0,\n"
              "  \"events\": [\n"
              "    {\n"
              "      \"timestamp_us\": T,\n"
              "      \"tick\": 0,\n"
              "      \"event\": {\n"
              "        \"SchedulerStart\": {\n"
              "          \"name\": \"s\",\n"
              "          \"node_count\": 1,\n"
              "          \"config\": \"rate=100Hz\"\n"
              "        }\n"
              "      }\n"
              "    },\n"
              "    {\n"
              "      \"timestamp_us\": T,\n"
              "      \"tick\": 1,\n"
              "      \"event\": {\n"
              "        \"NodeError\": {\n"
              "          \"name\": \"n\",\n"
              "          \"error\": \"tick failed\",\n"
              "          \"severity\": \"Fatal\"\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(box.records().size(), 2u);  // saving leaves the ring as it was
}

// The log is appended across runs, giving 2 lines, while the dump is replaced each time, so only
// the second run's ring is in it.
TEST(BlackBoxDump, TwoRunsShareTheLogAndTheDumpHoldsTheLastRing) {
    test::TempDir tmp("tavik_blackbox");
    for (int run = 0; run < 2; ++run) {
        BlackBox box = BlackBox(1).with_path(tmp.path());
        box.record(bbe::SchedulerStart{"run" + std::to_string(run), 0, "rate=100Hz"});
        box.flush();
        ASSERT_TRUE(box.save().ok());
    }
    EXPECT_EQ(line_count(tmp.path() / "blackbox.wal"), 2u);
    const std::string dump = test::read_file(tmp.path() / "blackbox.json");
    EXPECT_EQ(dump.find("run0"), std::string::npos);
    EXPECT_NE(dump.find("run1"), std::string::npos);
}

// Without a path there is no log and nothing to save, yet save reports success and the record
// stays in the ring.
TEST(BlackBoxDump, WithoutAPathSavingWritesNothing) {
    BlackBox box(1);
    box.record(bbe::Custom{"a", "b"});
    EXPECT_FALSE(box.has_log());
    EXPECT_EQ(box.records().size(), 1u);
    EXPECT_TRUE(box.save().ok());
}

// The path runs through a regular file, so creating the directory fails with ENOTDIR. The box
// still keeps records in memory, and save reports that OS error text.
TEST(BlackBoxDump, AnUnusableDirectoryKeepsRecordsInMemoryAndSaveFails) {
    test::TempDir tmp("tavik_blackbox");
    std::ofstream(tmp.path() / "file") << "x";
    BlackBox box = BlackBox(1).with_path(tmp.path() / "file" / "blackbox");
    EXPECT_FALSE(box.has_log());
    box.record(bbe::Custom{"a", "b"});
    EXPECT_EQ(box.records().size(), 1u);
    auto r = box.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Not a directory (os error 20)");
}

// Symbolic links planted at both the log and dump names must not be written through. The box runs
// without a log, save fails, and the link target keeps its contents.
TEST(BlackBoxLog, PlantedLinksAreNotFollowed) {
    test::TempDir tmp("tavik_blackbox");
    const auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, tmp.path() / "blackbox.wal");
    fs::create_symlink(victim, tmp.path() / "blackbox.json");
    BlackBox box = BlackBox(1).with_path(tmp.path());
    EXPECT_FALSE(box.has_log());
    box.record(bbe::Custom{"a", "b"});
    box.flush();
    EXPECT_FALSE(box.save().ok());
    EXPECT_EQ(test::read_file(victim), "keep");
}

// The callback runs while with holds the lock. try_record on another thread returns false instead
// of waiting, which is why the join inside the callback cannot deadlock. The skipped record is not
// stored, so the count at the end is 2, and with returns the callback's value.
TEST(SharedBlackBox, ExecutorsSkipTheRecordWhileTheLockIsHeld) {
    SharedBlackBox shared(BlackBox(1));
    shared.with([&](BlackBox&) {
        bool recorded = true;
        std::thread([&] { recorded = shared.try_record(bbe::Custom{"x", "y"}); }).join();
        EXPECT_FALSE(recorded);
    });
    EXPECT_TRUE(shared.try_record(bbe::Custom{"x", "y"}));
    shared.record(bbe::Custom{"x", "z"});
    EXPECT_EQ(shared.with([](BlackBox& b) { return b.records().size(); }), 2u);
}

}  // namespace
}  // namespace tavik
