// Recording files and the node recorder: the byte format pinned by golden
// files, the container and its load limit, hostile bodies, session paths and
// the recorder's interval, size limit and save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recording_fixture.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "support/test_env.hpp"
#include "sys/fd.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// A private temporary directory that is also the per-user data directory.
class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::unsetenv("TAVIK_RECORD_SESSION");
    }
    const fs::path& dir() const { return dir_; }

    static void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    RecordingConfig config(const std::string& session = "s") const {
        RecordingConfigYaml y = RecordingConfigYaml::full();
        y.session = session;
        y.output_dir = dir_ / "out";
        return RecordingConfig::from(y);
    }

private:
    test::TempDir tmp_{"tavik_recfiles"};
    fs::path dir_ = tmp_.path();
};

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

NodeRecording golden_node_recording() {
    NodeRecording r;
    r.recording_id = "1a";
    r.node_name = "cam";
    r.session = "s";
    r.started_at_us = 5;
    r.ended_at_us = 6;
    r.first_tick = 3;
    r.last_tick = 3;
    NodeTickSnapshot s;
    s.tick = 3;
    s.timestamp_us = 7;
    s.inputs = {{"in", {1, 2}}};
    s.outputs = {{"o", {5}}, {"o", {6}}};  // two messages on one topic, in the order sent
    s.duration_ns = 9;
    r.snapshots.push_back(s);
    return r;
}

// Every field at its offset: u64 counts, one-byte tags, little-endian words.
const char* const kGoldenNodeFile =
    "54 41 56 49 4b 00"                                   // magic "TAVIK\0"
    "04 00 00 00"                                         // container version 4
    "03 00 00 00"                                         // format_version 3
    "02 00 00 00 00 00 00 00 31 61"                       // recording_id "1a"
    "03 00 00 00 00 00 00 00 63 61 6d"                    // node_name "cam"
    "01 00 00 00 00 00 00 00 73"                          // session "s"
    "05 00 00 00 00 00 00 00"                             // started_at_us
    "01 06 00 00 00 00 00 00 00"                          // ended_at_us: present, 6
    "03 00 00 00 00 00 00 00"                             // first_tick
    "03 00 00 00 00 00 00 00"                             // last_tick
    "01 00 00 00 00 00 00 00"                             // one snapshot
    "  03 00 00 00 00 00 00 00"                           //   tick
    "  07 00 00 00 00 00 00 00"                           //   timestamp_us
    "  01 00 00 00 00 00 00 00"                           //   one input
    "  02 00 00 00 00 00 00 00 69 6e"                     //     "in"
    "  02 00 00 00 00 00 00 00 01 02"                     //     bytes 01 02
    "  02 00 00 00 00 00 00 00"                           //   two outputs
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 05"                        //     bytes 05
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 06"                        //     bytes 06
    "  00"                                                //   state absent
    "  09 00 00 00 00 00 00 00"                           //   duration_ns
    "  00"                                                //   source_host absent
    "  00"                                                //   is_remote false
    "00"                                                  // annotation absent
    "00 00 00 00 00 00 00 00";                            // no metadata

// The same record as this version writes it: container version 5, each
// snapshot followed by its check, the record by the check of its head and
// tail.
const char* const kGoldenNodeFileV5 =
    "54 41 56 49 4b 00"                                   // magic "TAVIK\0"
    "05 00 00 00"                                         // container version 5
    "03 00 00 00"                                         // format_version 3
    "02 00 00 00 00 00 00 00 31 61"                       // recording_id "1a"
    "03 00 00 00 00 00 00 00 63 61 6d"                    // node_name "cam"
    "01 00 00 00 00 00 00 00 73"                          // session "s"
    "05 00 00 00 00 00 00 00"                             // started_at_us
    "01 06 00 00 00 00 00 00 00"                          // ended_at_us: present, 6
    "03 00 00 00 00 00 00 00"                             // first_tick
    "03 00 00 00 00 00 00 00"                             // last_tick
    "01 00 00 00 00 00 00 00"                             // one snapshot
    "  03 00 00 00 00 00 00 00"                           //   tick
    "  07 00 00 00 00 00 00 00"                           //   timestamp_us
    "  01 00 00 00 00 00 00 00"                           //   one input
    "  02 00 00 00 00 00 00 00 69 6e"                     //     "in"
    "  02 00 00 00 00 00 00 00 01 02"                     //     bytes 01 02
    "  02 00 00 00 00 00 00 00"                           //   two outputs
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 05"                        //     bytes 05
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 06"                        //     bytes 06
    "  00"                                                //   state absent
    "  09 00 00 00 00 00 00 00"                           //   duration_ns
    "  00"                                                //   source_host absent
    "  00"                                                //   is_remote false
    "4e b3 d1 f2"                                         // its check: CRC-32C of the snapshot's bytes
    "00"                                                  // annotation absent
    "00 00 00 00 00 00 00 00"                             // no metadata
    "62 ca 01 57";                                        // CRC-32C of head and tail, then of the last check

// A record with a set-back of its tick count, as this version writes it:
// container version 6, its head marking the snapshots after the set-back,
// each snapshot followed by its check, the record by the check of its head
// and tail.
NodeRecording golden_node_recording_v6() {
    NodeRecording r = golden_node_recording();
    r.ended_at_us = 9;
    r.last_tick = 2;
    NodeTickSnapshot s;
    s.tick = 2;  // after the count was set back
    s.timestamp_us = 8;
    s.outputs = {{"o", {7}}};
    s.duration_ns = 4;
    s.set_backs = 1;
    r.snapshots.push_back(s);
    return r;
}

const char* const kGoldenNodeFileV6 =
    "54 41 56 49 4b 00"                                   // magic "TAVIK\0"
    "06 00 00 00"                                         // container version 6
    "03 00 00 00"                                         // format_version 3
    "02 00 00 00 00 00 00 00 31 61"                       // recording_id "1a"
    "03 00 00 00 00 00 00 00 63 61 6d"                    // node_name "cam"
    "01 00 00 00 00 00 00 00 73"                          // session "s"
    "05 00 00 00 00 00 00 00"                             // started_at_us
    "01 09 00 00 00 00 00 00 00"                          // ended_at_us: present, 9
    "03 00 00 00 00 00 00 00"                             // first_tick
    "02 00 00 00 00 00 00 00"                             // last_tick
    "01 00 00 00 00 00 00 00"                             // one set-back mark:
    "  01 00 00 00 00 00 00 00"                           //   from snapshot 1 on,
    "  01 00 00 00 00 00 00 00"                           //   after one set-back
    "02 00 00 00 00 00 00 00"                             // two snapshots
    "  03 00 00 00 00 00 00 00"                           //   tick
    "  07 00 00 00 00 00 00 00"                           //   timestamp_us
    "  01 00 00 00 00 00 00 00"                           //   one input
    "  02 00 00 00 00 00 00 00 69 6e"                     //     "in"
    "  02 00 00 00 00 00 00 00 01 02"                     //     bytes 01 02
    "  02 00 00 00 00 00 00 00"                           //   two outputs
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 05"                        //     bytes 05
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 06"                        //     bytes 06
    "  00"                                                //   state absent
    "  09 00 00 00 00 00 00 00"                           //   duration_ns
    "  00"                                                //   source_host absent
    "  00"                                                //   is_remote false
    "4e b3 d1 f2"                                         // its check
    "  02 00 00 00 00 00 00 00"                           //   tick 2, after the set-back
    "  08 00 00 00 00 00 00 00"                           //   timestamp_us
    "  00 00 00 00 00 00 00 00"                           //   no input
    "  01 00 00 00 00 00 00 00"                           //   one output
    "  01 00 00 00 00 00 00 00 6f"                        //     "o"
    "  01 00 00 00 00 00 00 00 07"                        //     bytes 07
    "  00"                                                //   state absent
    "  04 00 00 00 00 00 00 00"                           //   duration_ns
    "  00"                                                //   source_host absent
    "  00"                                                //   is_remote false
    "7f 84 8d 99"                                         // its check, extending the one before
    "00"                                                  // annotation absent
    "00 00 00 00 00 00 00 00"                             // no metadata
    "82 4b 76 1f";                                        // CRC-32C of head and tail, then of the last check

const char* const kGoldenSchedulerFile =
    "54 41 56 49 4b 00 04 00 00 00"                       // magic, version 4
    "02 00 00 00 00 00 00 00 66 66"                       // recording_id "ff"
    "01 00 00 00 00 00 00 00 73"                          // session "s"
    "0a 00 00 00 00 00 00 00"                             // started_at_us 10
    "00"                                                  // ended_at_us absent
    "64 00 00 00 00 00 00 00"                             // total_ticks 100
    "01 00 00 00 00 00 00 00"                             // one node file
    "  01 00 00 00 00 00 00 00 61"                        //   "a"
    "  07 00 00 00 00 00 00 00 61 40 66 2e 74 61 76"      //   "a@f.tav"
    "01 00 00 00 00 00 00 00"                             // one execution step
    "  02 00 00 00 00 00 00 00"                           //   two names
    "  01 00 00 00 00 00 00 00 61"                        //   "a"
    "  01 00 00 00 00 00 00 00 62"                        //   "b"
    "00"                                                  // annotation absent
    "01"                                                  // every node it names saved a file
    "01"                                                  // node ticks present:
    "  03 00 00 00 00 00 00 00"                           //   first 3
    "  09 00 00 00 00 00 00 00";                          //   last 9

// The same session as this version writes it: container version 5, the
// record followed by the CRC-32C of its bytes.
std::vector<uint8_t> golden_scheduler_file_v5() {
    auto bytes = hex(kGoldenSchedulerFile);
    bytes[6] = 5;
    const auto check = hex("7f 78 a7 d1");
    bytes.insert(bytes.end(), check.begin(), check.end());
    return bytes;
}

// A session with a set-back of its tick count, as this version writes it:
// container version 6, its record ending with its set-backs, then its check.
std::vector<uint8_t> golden_scheduler_file_v6() {
    auto bytes = hex(kGoldenSchedulerFile);
    bytes[6] = 6;
    const auto more = hex("01 00 00 00 00 00 00 00"    // one set-back:
                          "04 00 00 00 00 00 00 00"    //   from tick 4
                          "02 00 00 00 00 00 00 00"    //   to tick 2
                          "6c b6 78 d1");              // CRC-32C of the record
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

SchedulerRecording golden_scheduler_recording() {
    SchedulerRecording r;
    r.recording_id = "ff";
    r.session = "s";
    r.started_at_us = 10;
    r.total_ticks = 100;
    r.add_node_recording("a", "a@f.tav");
    r.execution_order = {{"a", "b"}};
    r.node_files_complete = true;
    r.node_ticks = TickSpan{3, 9};
    return r;
}

TEST_F(RecordingFiles, NodeFileGoldenBytesAndRoundTrip) {
    const auto path = dir() / "s" / "cam@1a.tavik";
    ASSERT_TRUE(save_with_compression(golden_node_recording_v6(), path).ok());
    EXPECT_EQ(test::read_file_bytes(path), hex(kGoldenNodeFileV6));
    EXPECT_FALSE(fs::exists(dir() / "s" / "cam@1a.tavik.tmp"));
    auto back = load_recording<NodeRecording>(path);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, golden_node_recording_v6());
    // As the previous versions wrote it, it reads the same.
    for (const char* earlier : {kGoldenNodeFileV5, kGoldenNodeFile}) {
        write_file(path, hex(earlier));
        back = load_recording<NodeRecording>(path);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, golden_node_recording());
    }
}

TEST_F(RecordingFiles, SchedulerFileGoldenBytesAndRoundTrip) {
    const auto path = dir() / "scheduler@ff.tavik";
    SchedulerRecording with_set_back = golden_scheduler_recording();
    with_set_back.set_backs = {TickSetBack{4, 2}};
    ASSERT_TRUE(save_with_compression(with_set_back, path).ok());
    EXPECT_EQ(test::read_file_bytes(path), golden_scheduler_file_v6());
    auto back = load_recording<SchedulerRecording>(path);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, with_set_back);
    for (const std::vector<uint8_t>& earlier : {golden_scheduler_file_v5(), hex(kGoldenSchedulerFile)}) {
        write_file(path, earlier);
        back = load_recording<SchedulerRecording>(path);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, golden_scheduler_recording());
    }
}

// A record of the snapshots `ticks` saved as this version saves it: its
// snapshots each send their tick on "o".
NodeRecording ticks_recording(std::initializer_list<uint64_t> ticks) {
    NodeRecording r = golden_node_recording();
    r.ended_at_us = 200;
    r.snapshots.clear();
    for (const uint64_t t : ticks) {
        NodeTickSnapshot s;
        s.tick = t;
        s.timestamp_us = 100 + t;
        s.outputs = {{"o", {static_cast<uint8_t>(t), 0x10}}};
        r.snapshots.push_back(s);
    }
    r.first_tick = *ticks.begin();
    r.last_tick = *(ticks.end() - 1);
    return r;
}

// Where each snapshot of a file of this version lies: its first byte and the
// byte after its check, read with the record decoder itself.
std::vector<std::pair<size_t, size_t>> snapshot_spans(const std::vector<uint8_t>& file) {
    compact::Reader r(file.data() + 10, file.size() - 10);
    NodeRecording head;
    const uint64_t n = decode_node_head(r, head);
    std::vector<std::pair<size_t, size_t>> spans;
    for (uint64_t i = 0; i < n; ++i) {
        const size_t at = file.size() - r.remaining();
        (void)decode_node_tick_snapshot(r);
        (void)r.u32();
        spans.emplace_back(at, file.size() - r.remaining());
    }
    return spans;
}

void set_u64_at(std::vector<uint8_t>& bytes, size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// The bytes of a node file of this version damaged in one way, and what its
// refusal says (after "Recording file <path> is damaged: "; {a}-{b} are the
// bytes of snapshot `where`, without its check).
struct CheckCase {
    const char* name;
    void (*damage)(std::vector<uint8_t>& file, const std::vector<std::pair<size_t, size_t>>& spans);
    size_t where;  // the snapshot named, or SIZE_MAX: the head or tail
    uint64_t tick;
};

class ACheckedNodeFile : public RecordingFiles, public ::testing::WithParamInterface<CheckCase> {};

// A node file of this version whose bytes were changed does not load: the
// text names the file and the snapshot, its tick and its bytes, or the head
// and tail. One of an earlier version, which carries no check, loads with the
// changed value (what this version's checks are for).
TEST_P(ACheckedNodeFile, WhoseBytesDoNotMatchTheirChecksIsRefusedSayingWhere) {
    const CheckCase& c = GetParam();
    const auto path = dir() / "cam@1a.tavik";
    ASSERT_TRUE(save_with_compression(ticks_recording({3, 4, 5}), path).ok());
    auto bytes = test::read_file_bytes(path);
    const auto spans = snapshot_spans(bytes);
    ASSERT_EQ(spans.size(), 3u);
    c.damage(bytes, spans);
    write_file(path, bytes);
    for (const SnapshotUse use : {SnapshotUse::Keep, SnapshotUse::Count}) {
        auto opened = sys::Fd::open(dir(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened.ok());
        auto r = read_node_file_in(RecordingDir{std::move(opened).value(), dir()}, "cam@1a.tavik", use);
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().to_string();
        const std::string prefix = "Recording file " + path.string() + " is damaged: ";
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        const std::string why =
            c.where == SIZE_MAX
                ? fmt::format("the head (bytes 10-{}) or the tail (bytes {}-{}) does not match its checksum",
                              spans.front().first - 1, bytes.size() - 13, bytes.size() - 5)
                : fmt::format("snapshot {} (tick {}, bytes {}-{}) does not match its checksum", c.where, c.tick,
                              spans[c.where].first, spans[c.where].second - 5);
        EXPECT_EQ(text.substr(prefix.size()), why);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ACheckedNodeFile,
    ::testing::Values(
        // A message byte of the second snapshot: one bit, then the whole byte.
        CheckCase{"message_bit_flipped",
                  [](auto& f, const auto& s) { f[s[1].second - 4 - 8 - 4] ^= 0x01; }, 1, 4},
        CheckCase{"message_byte_changed", [](auto& f, const auto& s) { f[s[1].second - 4 - 8 - 5] = 0xee; }, 1, 4},
        CheckCase{"tick_changed", [](auto& f, const auto& s) { set_u64_at(f, s[2].first, 6); }, 2, 6},
        // The second snapshot written twice, the count saying four.
        CheckCase{"snapshot_doubled",
                  [](auto& f, const auto& s) {
                      const std::vector<uint8_t> second(f.begin() + s[1].first, f.begin() + s[1].second);
                      f.insert(f.begin() + s[1].second, second.begin(), second.end());
                      set_u64_at(f, s[0].first - 8, 4);
                  },
                  2, 4},
        // The second taken out, the count saying two: the third does not follow the first.
        CheckCase{"snapshot_taken_out",
                  [](auto& f, const auto& s) {
                      f.erase(f.begin() + s[1].first, f.begin() + s[1].second);
                      set_u64_at(f, s[0].first - 8, 2);
                  },
                  1, 5},
        // The first and second swapped.
        CheckCase{"snapshots_swapped",
                  [](auto& f, const auto& s) {
                      std::vector<uint8_t> first(f.begin() + s[0].first, f.begin() + s[0].second);
                      std::vector<uint8_t> second(f.begin() + s[1].first, f.begin() + s[1].second);
                      std::copy(second.begin(), second.end(), f.begin() + s[0].first);
                      std::copy(first.begin(), first.end(), f.begin() + s[0].first + second.size());
                  },
                  0, 4},
        // The last taken out with the count and the last tick that said it was there.
        CheckCase{"last_snapshot_cut_with_its_count",
                  [](auto& f, const auto& s) {
                      f.erase(f.begin() + s[2].first, f.begin() + s[2].second);
                      set_u64_at(f, s[0].first - 8, 2);
                      set_u64_at(f, s[0].first - 24, 4);  // before the count of set-back marks
                  },
                  SIZE_MAX, 0},
        CheckCase{"session_name_changed", [](auto& f, const auto&) { f[10 + 4 + 10 + 11 + 8] = 't'; }, SIZE_MAX, 0},
        CheckCase{"started_at_changed", [](auto& f, const auto&) { f[10 + 4 + 10 + 11 + 9] = 6; }, SIZE_MAX, 0},
        CheckCase{"a_check_changed", [](auto& f, const auto& s) { f[s[2].second - 1] ^= 0x80; }, 2, 5},
        CheckCase{"the_last_check_changed", [](auto& f, const auto&) { f.back() ^= 0x01; }, SIZE_MAX, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A node record as its recorder writes it: snapshots of ticks 3, 4 and 5
// stamped 103 to 105 us, within a recording from 100 to 110 us, each sending
// its tick; `change` then makes it otherwise.
NodeRecording held_recording(void (*change)(NodeRecording&)) {
    NodeRecording r = ticks_recording({3, 4, 5});
    r.started_at_us = 100;
    r.ended_at_us = 110;
    if (change != nullptr) change(r);
    return r;
}

// The last snapshot of a held_recording taken in the tick of the one before
// it, in the microsecond of its stamp.
void one_tick_twice_one_stamp(NodeRecording& r) {
    r.snapshots[2].tick = 4;
    r.snapshots[2].timestamp_us = 104;
    r.last_tick = 4;
}

// A node file whose snapshots disagree with their head or one another, its
// checks matching, and what its refusal says after "Recording file <path>
// is damaged: " ({0} to {3}: where snapshots 0 to 3 begin); empty: it loads.
struct HeldCase {
    const char* name;
    void (*change)(NodeRecording& r);
    const char* why;
    uint32_t version = kRecordingContainerVersion;
    std::vector<SetBackMark> marks = {};  // in place of those of its snapshots, when given
    bool own_marks = false;
};

class ASnapshot : public RecordingFiles, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ASnapshot, IsHeldAgainstItsHeadAndTheSnapshotBeforeIt) {
    const HeldCase& c = GetParam();
    const NodeRecording rec = held_recording(c.change);
    const std::vector<SetBackMark> marks = c.own_marks ? c.marks : set_back_marks(rec.snapshots);
    const auto bytes = c.version >= kCheckedRecordingVersion ? test::checked_file_bytes(rec, marks, c.version)
                                                             : test::earlier_file_bytes(rec, c.version);
    const auto path = dir() / "cam@1a.tavik";
    write_file(path, bytes);
    std::vector<std::string> at;
    if (c.version == kRecordingContainerVersion && marks.empty()) {
        for (const auto& [first, end] : snapshot_spans(bytes)) at.push_back(std::to_string(first));
    }
    at.resize(4);
    for (const SnapshotUse use : {SnapshotUse::Keep, SnapshotUse::Count}) {
        auto opened = sys::Fd::open(dir(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened.ok());
        auto r = read_node_file_in(RecordingDir{std::move(opened).value(), dir()}, "cam@1a.tavik", use);
        if (*c.why == '\0') {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            if (use == SnapshotUse::Keep) {
                EXPECT_EQ(r->recording.snapshots, rec.snapshots);
            }
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "Recording file " + path.string() + " is damaged: " +
                                             fmt::format(fmt::runtime(c.why), at[0], at[1], at[2], at[3]));
    }
}

// The head of a recording of this version: its start at byte 44, its end's
// tag at 52 and its end at 53, its first tick at 61, its last at 69, its
// set-back marks from byte 77 (each 16 bytes after their count); its
// snapshots 66 bytes each with their checks.
INSTANTIATE_TEST_SUITE_P(
    Rules, ASnapshot,
    ::testing::Values(
        HeldCase{"as_recorded", nullptr, ""},
        // A node that ticks twice in a scheduler tick records two stamps.
        HeldCase{"one_tick_twice_stamped", [](NodeRecording& r) { r.snapshots[2].tick = 4; r.last_tick = 4; }, ""},
        HeldCase{"doubled", [](NodeRecording& r) { r.snapshots.insert(r.snapshots.begin() + 1, r.snapshots[1]); },
                 "snapshot 2 (from byte {2}, tick 4): it repeats the tick and the time stamp (104 us) of the snapshot "
                 "before it"},
        // Recorders before version 6 stamped by the microsecond alone: a node
        // that ticked twice in one scheduler tick and one microsecond has two
        // snapshots of one tick and one stamp there, which differ in what the
        // node received and sent.
        HeldCase{"one_tick_twice_one_stamp_v5", one_tick_twice_one_stamp, "", 5},
        HeldCase{"one_tick_twice_one_stamp_v4", one_tick_twice_one_stamp, "", 4},
        HeldCase{"stamped_past_its_end", [](NodeRecording& r) { r.snapshots[2].timestamp_us = 111; },
                 "snapshot 2 (from byte {2}, tick 5): its time stamp (at byte 233) reads 111 us, past the end of its "
                 "recording at 110 us (its ended_at_us, at byte 53)"},
        HeldCase{"stamped_before_its_start", [](NodeRecording& r) { r.snapshots[0].timestamp_us = 99; },
                 "snapshot 0 (from byte {0}, tick 3): its time stamp (at byte 101) reads 99 us, before the start of "
                 "its recording at 100 us (its started_at_us, at byte 44)"},
        HeldCase{"stamps_falling", [](NodeRecording& r) { r.snapshots[1].timestamp_us = 102; },
                 "snapshot 1 (from byte {1}, tick 4): its time stamp (at byte 167) reads 102 us, before the time "
                 "stamp of the snapshot before it, 103 us"},
        HeldCase{"tick_past_its_last", [](NodeRecording& r) { r.snapshots[1].tick = 1'000'000'000'000; },
                 "snapshot 1 (from byte {1}, tick 1000000000000): its tick lies past the last tick its head says, 5 "
                 "(its last_tick, at byte 69)"},
        HeldCase{"ticks_falling", [](NodeRecording& r) { r.snapshots[1].tick = 2; },
                 "snapshot 1 (from byte {1}, tick 2): its tick falls below tick 3 of the snapshot before it, and its "
                 "file records no set-back of the tick count between them"},
        HeldCase{"first_tick_not_its_first", [](NodeRecording& r) { r.first_tick = 2; },
                 "snapshot 0 (from byte {0}, tick 3): its tick is not the first tick its head says, 2 (its "
                 "first_tick, at byte 61)"},
        HeldCase{"last_tick_not_its_last", [](NodeRecording& r) { r.last_tick = 9; },
                 "snapshot 2 (from byte {2}, tick 5): it is the last snapshot, but its tick is not the last tick its "
                 "head says, 9 (its last_tick, at byte 69)"},
        // After a set-back of the tick count its ticks start again, below or
        // at the last; a tick of an earlier stretch may lie past its last.
        HeldCase{"set_back_below",
                 [](NodeRecording& r) {
                     r.snapshots[2].tick = 1;
                     r.snapshots[2].set_backs = 1;
                     r.last_tick = 1;
                 },
                 ""},
        HeldCase{"set_back_to_the_same_tick",
                 [](NodeRecording& r) {
                     r.snapshots[2].tick = 4;
                     r.snapshots[2].set_backs = 2;
                     r.last_tick = 4;
                 },
                 ""},
        // Of version 5, whose recorders stamped their end with the wall clock:
        // within a second and a thousandth of its length past it.
        HeldCase{"stamped_a_second_past_its_end_v5", [](NodeRecording& r) { r.snapshots[2].timestamp_us = 1'000'110; },
                 "", 5},
        HeldCase{"stamped_more_than_a_second_past_its_end_v5",
                 [](NodeRecording& r) { r.snapshots[2].timestamp_us = 1'000'111; },
                 "snapshot 2 (from byte 217, tick 5): its time stamp (at byte 225) reads 1000111 us, past the end of "
                 "its recording at 110 us (its ended_at_us, at byte 53)",
                 5},
        // A head of this version says when its recording ended, and marks its
        // snapshots' set-backs in order.
        HeldCase{"no_end", [](NodeRecording& r) { r.ended_at_us.reset(); },
                 "the head (from byte 10): its ended_at_us tag (at byte 52) reads 0, but a recording of container "
                 "version 6 always says when it ended"},
        HeldCase{"a_mark_past_its_snapshots", nullptr,
                 "the head (from byte 10): its set-back mark 0 (bytes 85-100) names snapshot 3, but it holds 3 "
                 "snapshots",
                 kRecordingContainerVersion, {SetBackMark{3, 1}}, true},
        HeldCase{"marks_not_in_order", nullptr,
                 "the head (from byte 10): its set-back mark 1 (bytes 101-116) names snapshot 1, not one after "
                 "snapshot 2 of the mark before it",
                 kRecordingContainerVersion, {SetBackMark{2, 1}, SetBackMark{1, 2}}, true},
        HeldCase{"marks_not_counting_on", nullptr,
                 "the head (from byte 10): its set-back mark 1 (bytes 101-116) says 1 set-backs of the tick count "
                 "came before its snapshots, not more than the 1 before those it follows",
                 kRecordingContainerVersion, {SetBackMark{1, 1}, SetBackMark{2, 1}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing follows a checked file's last check; a session file's bytes are
// checked whole.
TEST_F(RecordingFiles, ACheckedFileEndsAtItsLastCheckAndASessionFileIsCheckedWhole) {
    const auto node = dir() / "cam@1a.tavik";
    auto bytes = hex(kGoldenNodeFileV5);
    bytes.push_back(0);
    write_file(node, bytes);
    auto r = load_recording<NodeRecording>(node);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Recording file " + node.string() + " is damaged: 1 bytes follow its last checksum, from byte 201");

    const auto session = dir() / "scheduler@ff.tavik";
    bytes = golden_scheduler_file_v5();
    bytes[10 + 10 + 9 + 8 + 1] ^= 0x80;  // total_ticks 100 reads 228
    write_file(session, bytes);
    auto s = load_recording<SchedulerRecording>(session);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), fmt::format("Recording file {} is damaged: the session record (bytes 10-{}) does "
                                                  "not match its checksum",
                                                  session.string(), bytes.size() - 5));
    // Of version 4, the changed count reads as it is.
    bytes = hex(kGoldenSchedulerFile);
    bytes[10 + 10 + 9 + 8 + 1] ^= 0x80;
    write_file(session, bytes);
    s = load_recording<SchedulerRecording>(session);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->total_ticks, 228u);
}

TEST_F(RecordingFiles, SavedFilesAndDirectoriesArePrivate) {
    const auto path = dir() / "a" / "b" / "x.tavik";
    ASSERT_TRUE(save_with_compression(golden_node_recording(), path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& d : {dir() / "a", dir() / "a" / "b"}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
}

TEST_F(RecordingFiles, TemporaryNameReplacesTheExtension) {
    EXPECT_EQ(recording_temp_path("/d/node@1a.tavik"), fs::path("/d/node@1a.tavik.tmp"));
    EXPECT_EQ(recording_temp_path("/d/plain"), fs::path("/d/plain.tavik.tmp"));
}

// A session directory planted as a link (or owned by someone else) is not
// written into.
TEST_F(RecordingFiles, ALinkedSessionDirectoryIsRefused) {
    const auto elsewhere = dir() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir() / "out");
    fs::create_directory_symlink(elsewhere, dir() / "out" / "s");
    auto r = save_with_compression(golden_node_recording(), dir() / "out" / "s" / "cam@1a.tavik");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("is a symbolic link"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecordingFiles, ATemporaryNamePlantedAsALinkIsNotFollowed) {
    const auto victim = dir() / "victim";
    write_file(victim, {'k'});
    fs::create_directories(dir() / "s");
    fs::create_symlink(victim, dir() / "s" / "cam@1a.tavik.tmp");
    EXPECT_FALSE(save_with_compression(golden_node_recording(), dir() / "s" / "cam@1a.tavik").ok());
    EXPECT_EQ(test::read_file_bytes(victim), std::vector<uint8_t>{'k'});
}

// A FIFO at the temporary name (no reader) would hold a save that waited on it.
TEST_F(RecordingFiles, ATemporaryNamePlantedAsAFifoIsNotWaitedOn) {
    fs::create_directories(dir() / "s");
    const auto temp = dir() / "s" / "cam@1a.tavik.tmp";
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    auto saved = save_with_compression(golden_node_recording(), dir() / "s" / "cam@1a.tavik");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().to_string(),
              "Recording file " + temp.string() + " is a FIFO, not a regular file; refusing to use it");
    EXPECT_FALSE(fs::exists(dir() / "s" / "cam@1a.tavik"));
}

// ---- loading ----------------------------------------------------------------

void sized_file(const fs::path& p, const std::vector<uint8_t>& head, off_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// No size is refused: what follows the record is ignored, however long.
TEST_F(RecordingFiles, AFileAboveOneHundredMebibytesLoads) {
    const auto big = dir() / "big.tavik";
    sized_file(big, hex(kGoldenNodeFile), 104'857'601);  // trailing zero bytes are ignored
    auto loaded = load_recording<NodeRecording>(big);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, golden_node_recording());
}

TEST_F(RecordingFiles, ContainerVersionsOtherThanOneToSixAreRefused) {
    for (const uint8_t version : {0, 7, 0xff}) {
        auto bytes = hex(kGoldenNodeFile);
        bytes[6] = version;
        const auto p = dir() / "other.tavik";
        write_file(p, bytes);
        auto node = load_recording<NodeRecording>(p);
        ASSERT_FALSE(node.ok());
        EXPECT_EQ(node.error().to_string(), fmt::format("Unsupported recording format version {} (supported: 1 to 6). "
                                                        "File: {}",
                                                        version, p.string()));
        EXPECT_FALSE(load_recording<SchedulerRecording>(p).ok());
    }
}

// A node file of the previous container version, made from the golden file
// by changing what differs: container version 1, record format 2, and in
// each snapshot at most one message per topic (the latest of the tick; the
// second output moves to topic "p"). Its snapshot maps were laid out as the
// current lists of messages.
std::vector<uint8_t> version_one_node_file() {
    auto bytes = hex(kGoldenNodeFile);
    bytes[6] = 1;
    bytes[10] = 2;
    const std::vector<uint8_t> topic_o = {1, 0, 0, 0, 0, 0, 0, 0, 'o'};
    const auto second = std::find_end(bytes.begin(), bytes.end(), topic_o.begin(), topic_o.end());
    if (second != bytes.end()) second[8] = 'p';
    return bytes;
}

TEST_F(RecordingFiles, VersionOneFilesLoadAsTheyAre) {
    const auto node_file = dir() / "cam@1a.tavik";
    write_file(node_file, version_one_node_file());
    auto node = load_recording<NodeRecording>(node_file);
    ASSERT_TRUE(node.ok()) << node.error().to_string();
    NodeRecording expected = golden_node_recording();
    expected.format_version = 2;
    expected.snapshots[0].outputs = {{"o", {5}}, {"p", {6}}};
    EXPECT_EQ(*node, expected);

    // A scheduler record is the same in both versions, but for what this
    // version adds after it, which version 1 did not have (and readers
    // ignore bytes after a record).
    auto bytes = hex(kGoldenSchedulerFile);
    bytes[6] = 1;
    const auto scheduler_file = dir() / "scheduler@ff.tavik";
    write_file(scheduler_file, bytes);
    auto scheduler = load_recording<SchedulerRecording>(scheduler_file);
    ASSERT_TRUE(scheduler.ok()) << scheduler.error().to_string();
    SchedulerRecording earlier = golden_scheduler_recording();
    earlier.node_ticks.reset();
    EXPECT_EQ(*scheduler, earlier);
}

TEST_F(RecordingFiles, LegacyBareRecordsLoadAndShortFilesFailWithTheLegacyText) {
    auto bytes = hex(kGoldenNodeFile);
    bytes.erase(bytes.begin(), bytes.begin() + 10);
    const auto legacy = dir() / "legacy.tavik";
    write_file(legacy, bytes);
    auto r = load_recording<NodeRecording>(legacy);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, golden_node_recording());

    const auto tiny = dir() / "tiny.tavik";
    write_file(tiny, {1, 2, 3});
    auto t = load_recording<NodeRecording>(tiny);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), "Failed to load recording (no version header, legacy format): the head (from "
                                     "byte 0): the file ends at byte 3, before the end of the number at byte 0 (4 "
                                     "bytes). File: " + tiny.string());
}

// Hostile bodies end decoding with an error, never a crash or a huge allocation.
TEST_F(RecordingFiles, CorruptBodiesAreDecodingErrors) {
    const auto golden = hex(kGoldenNodeFile);
    struct Case {
        const char* what;
        size_t offset;    // byte to change
        uint8_t value;
        size_t truncate;  // 0: keep the length
    };
    const size_t ended_tag = 10 + 4 + 10 + 11 + 9 + 8;
    const size_t count = ended_tag + 9 + 16;
    const size_t is_remote = golden.size() - 10;
    for (const Case& c : {Case{"truncated", 0, 0, golden.size() - 5}, Case{"bad option tag", ended_tag, 7, 0},
                          Case{"bad boolean", is_remote, 2, 0}, Case{"count beyond the file", count + 7, 0x10, 0},
                          Case{"bad UTF-8", 10 + 4 + 8, 0xff, 0}, Case{"only the header", 0, 0, 10}}) {
        auto bytes = golden;
        if (c.truncate) bytes.resize(c.truncate);
        else bytes[c.offset] = c.value;
        const auto p = dir() / "corrupt.tavik";
        write_file(p, bytes);
        auto r = load_recording<NodeRecording>(p);
        ASSERT_FALSE(r.ok()) << c.what;
        // The text says the file is damaged and names it.
        EXPECT_TRUE(r.error().to_string().starts_with("Recording file " + p.string() + " is damaged: "))
            << c.what << ": " << r.error().to_string();
    }
    // The container's own version word cut short.
    const auto p = dir() / "short.tavik";
    write_file(p, std::vector<uint8_t>(golden.begin(), golden.begin() + 8));
    auto r = load_recording<NodeRecording>(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Recording file " + p.string() + " is damaged: it ends inside its 10-byte header (8 bytes)");
}

// One field of a golden file damaged, and what its refusal says after
// "Recording file <path> is damaged: ": the part of the file (the head, a
// snapshot from its first byte with its tick once read, the tail, the
// session record, a field of the header) and what was wrong there. Files of
// earlier versions are refused in the same words, without checks.
struct FieldDamage {
    const char* name;
    bool session;     // the golden session file, else the golden node file
    uint32_t version;  // 4 or 5
    void (*damage)(std::vector<uint8_t>& bytes);
    const char* why;
};

class ADamagedField : public RecordingFiles, public ::testing::WithParamInterface<FieldDamage> {};

TEST_P(ADamagedField, IsRefusedNamingThePartAndWhatWasWrongThere) {
    const FieldDamage& c = GetParam();
    std::vector<uint8_t> bytes = c.session ? (c.version == 5 ? golden_scheduler_file_v5() : hex(kGoldenSchedulerFile))
                                           : hex(c.version == 5 ? kGoldenNodeFileV5 : kGoldenNodeFile);
    c.damage(bytes);
    const fs::path name = c.session ? "scheduler@ff.tavik" : "cam@1a.tavik";
    write_file(dir() / name, bytes);
    const std::string expected = "Recording file " + (dir() / name).string() + " is damaged: " + c.why;
    if (c.session) {
        auto r = load_recording<SchedulerRecording>(dir() / name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), expected);
        return;
    }
    for (const SnapshotUse use : {SnapshotUse::Keep, SnapshotUse::Count}) {
        auto opened = sys::Fd::open(dir(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened.ok());
        auto r = read_node_file_in(RecordingDir{std::move(opened).value(), dir()}, name, use);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), expected);
    }
}

// The golden node file holds its head from byte 10, its snapshot (of tick
// 3) from byte 85 (in it the output count at 129, the state's tag at 173, the
// duration at 174, the remote flag at 183; of version 5 the snapshot's check
// at 184), then its tail (from byte 188 of version 5, its last check at 197);
// the golden session file holds its node_files_complete flag at byte 113 and
// ends at 131, followed by its check in version 5.
INSTANTIATE_TEST_SUITE_P(
    Fields, ADamagedField,
    ::testing::Values(
        FieldDamage{"snapshot_count_beyond_the_file", false, 5, [](auto& b) { b[84] = 0x10; },
                    "the head (from byte 10): the count at byte 77 reads 1152921504606846977, more than the 116 bytes "
                    "after it can hold"},
        FieldDamage{"node_name_not_utf8", false, 5, [](auto& b) { b[32] = 0xff; },
                    "the head (from byte 10): the 3-byte text after its length at byte 24 is not valid UTF-8"},
        FieldDamage{"end_tag_not_a_tag", false, 5, [](auto& b) { b[52] = 2; },
                    "the head (from byte 10): the option tag at byte 52 reads 2, where only 0 or 1 is read"},
        FieldDamage{"output_count_beyond_the_file", false, 5, [](auto& b) { b[136] = 0x10; },
                    "snapshot 0 (from byte 85, tick 3): the count at byte 129 reads 1152921504606846978, more than "
                    "the 64 bytes after it can hold"},
        FieldDamage{"state_tag_not_a_tag", false, 5, [](auto& b) { b[173] = 7; },
                    "snapshot 0 (from byte 85, tick 3): the option tag at byte 173 reads 7, where only 0 or 1 is "
                    "read"},
        FieldDamage{"remote_flag_not_a_boolean", false, 5, [](auto& b) { b[183] = 2; },
                    "snapshot 0 (from byte 85, tick 3): the boolean at byte 183 reads 2, where only 0 or 1 is read"},
        FieldDamage{"cut_inside_its_snapshot", false, 5, [](auto& b) { b.resize(89); },
                    "the head (from byte 10): the count at byte 77 reads 1, more than the 4 bytes after it can hold"},
        FieldDamage{"cut_inside_its_duration", false, 5, [](auto& b) { b.resize(178); },
                    "snapshot 0 (from byte 85, tick 3): the file ends at byte 178, before the end of the number at "
                    "byte 174 (8 bytes)"},
        FieldDamage{"cut_inside_a_snapshot_check", false, 5, [](auto& b) { b.resize(186); },
                    "snapshot 0 (from byte 85, tick 3): the file ends at byte 186, before the end of the checksum at "
                    "byte 184 (4 bytes)"},
        FieldDamage{"annotation_tag_not_a_tag", false, 5, [](auto& b) { b[188] = 9; },
                    "the tail (from byte 188): the option tag at byte 188 reads 9, where only 0 or 1 is read"},
        FieldDamage{"cut_inside_the_last_check", false, 5, [](auto& b) { b.resize(199); },
                    "the tail (from byte 188): the file ends at byte 199, before the end of the checksum at byte 197 "
                    "(4 bytes)"},
        FieldDamage{"magic_bit_flipped", false, 5, [](auto& b) { b[4] ^= 0x01; },
                    "its header's magic (bytes 0-5) reads 54 41 56 49 4a 00, where a recording file's reads 54 41 56 "
                    "49 4b 00, though what follows reads whole as a file of container version 5"},
        FieldDamage{"version_reads_4", false, 5, [](auto& b) { b[6] = 4; },
                    "its header's container version (bytes 6-9) reads 4, but what follows reads whole as a file of "
                    "version 5, every checksum matching"},
        FieldDamage{"version_reads_13", false, 5, [](auto& b) { b[6] = 13; },
                    "its header's container version (bytes 6-9) reads 13, but what follows reads whole as a file of "
                    "version 5, every checksum matching"},
        FieldDamage{"end_tag_not_a_tag_v4", false, 4, [](auto& b) { b[52] = 2; },
                    "the head (from byte 10): the option tag at byte 52 reads 2, where only 0 or 1 is read"},
        FieldDamage{"cut_inside_its_duration_v4", false, 4, [](auto& b) { b.resize(178); },
                    "snapshot 0 (from byte 85, tick 3): the file ends at byte 178, before the end of the number at "
                    "byte 174 (8 bytes)"},
        FieldDamage{"node_file_count_bit_flipped", true, 5, [](auto& b) { b[53] ^= 0x40; },
                    "the session record (bytes 10-130) does not match its checksum"},
        FieldDamage{"session_flag_cleared", true, 5, [](auto& b) { b[113] = 0; },
                    "the session record (bytes 10-130) does not match its checksum"},
        FieldDamage{"session_flag_cleared_its_check_made_again", true, 5,
                    [](auto& b) {
                        b[113] = 0;
                        const uint32_t check = crc32c(b.data() + 10, b.size() - 14);
                        std::memcpy(b.data() + b.size() - 4, &check, sizeof check);
                    },
                    "the session record (from byte 10): its node_files_complete flag is cleared, which no session "
                    "of its container version is saved with"},
        FieldDamage{"session_cut_by_its_last_byte", true, 5, [](auto& b) { b.pop_back(); },
                    "the session record (bytes 10-129) does not match its checksum"},
        FieldDamage{"session_version_reads_4", true, 5, [](auto& b) { b[6] = 4; },
                    "its header's container version (bytes 6-9) reads 4, but what follows reads whole as a file of "
                    "version 5, every checksum matching"},
        FieldDamage{"session_flag_cleared_v4", true, 4, [](auto& b) { b[113] = 0; },
                    "the session record (from byte 10): its node_files_complete flag is cleared, which no session "
                    "of its container version is saved with"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingFiles, OnlyRegularFilesAreRead) {
    const auto fifo = dir() / "fifo.tavik";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refusal = "Recording file " + fifo.string() + " is a FIFO, not a regular file; refusing to use it";
    auto node = load_recording<NodeRecording>(fifo);
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().to_string(), refusal);
    auto session = load_recording<SchedulerRecording>(fifo);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().to_string(), refusal);
    EXPECT_FALSE(load_recording<NodeRecording>(dir() / "missing.tavik").ok());
    // A link is not followed, even to a good file, but where the program
    // named the path (FinalLink::Follow); what it leads to is judged as the
    // file itself.
    const auto good = dir() / "good.tavik";
    write_file(good, hex(kGoldenNodeFile));
    fs::create_symlink(good, dir() / "link.tavik");
    auto linked = load_recording<NodeRecording>(dir() / "link.tavik");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().to_string(),
              "Recording file " + (dir() / "link.tavik").string() + " is a symbolic link; refusing to follow it");
    auto followed = load_recording<NodeRecording>(dir() / "link.tavik", sys::FinalLink::Follow);
    ASSERT_TRUE(followed.ok()) << followed.error().to_string();
    EXPECT_EQ(*followed, *load_recording<NodeRecording>(good));
    fs::create_symlink(fifo, dir() / "fifo_link.tavik");
    auto to_fifo = load_recording<NodeRecording>(dir() / "fifo_link.tavik", sys::FinalLink::Follow);
    ASSERT_FALSE(to_fifo.ok());
    EXPECT_EQ(to_fifo.error().to_string(), "Recording file " + (dir() / "fifo_link.tavik").string() +
                                               " is a FIFO, not a regular file; refusing to use it");
}

// What ends a session record. Its first byte says whether every node it
// names saved a file. Earlier versions (container version 2) wrote none (and
// readers ignore bytes after a record), so a file of theirs without it, or
// with anything but 1 there, does not say so; the record before it reads the
// same either way. Files of version 3 and later always hold it, and those of
// version 4 the ticks its node files hold after it: one without them was cut
// short, and is refused as damaged rather than read as an earlier version's.
struct SessionTail {
    const char* label;
    uint8_t version;
    std::vector<uint8_t> tail;       // in place of the golden file's tail, after its annotation
    std::optional<bool> complete;    // none: refused as damaged
    std::optional<TickSpan> node_ticks = std::nullopt;
};

// The golden session file's tail: whether every node saved a file, then its
// node ticks, first 3 and last 9 (with `first` and `last` in their place).
std::vector<uint8_t> tail_of(uint8_t complete, uint8_t first = 3, uint8_t last = 9) {
    return {complete, 1, first, 0, 0, 0, 0, 0, 0, 0, last, 0, 0, 0, 0, 0, 0, 0};
}

class SessionFileTail : public RecordingFiles, public ::testing::WithParamInterface<SessionTail> {};

TEST_P(SessionFileTail, SaysWhetherEveryNamedNodeSavedAFileAndWhereTheirTicksLie) {
    auto bytes = hex(kGoldenSchedulerFile);
    bytes[6] = GetParam().version;
    bytes.resize(bytes.size() - tail_of(0).size());
    bytes.insert(bytes.end(), GetParam().tail.begin(), GetParam().tail.end());
    const auto path = dir() / "scheduler@ff.tavik";
    write_file(path, bytes);
    auto whole = load_recording<SchedulerRecording>(path);
    if (!GetParam().complete) {
        ASSERT_FALSE(whole.ok());
        EXPECT_TRUE(whole.error().to_string().starts_with("Recording file " + path.string() + " is damaged: "))
            << whole.error().to_string();
        return;
    }
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    SchedulerRecording expected = golden_scheduler_recording();
    expected.node_files_complete = *GetParam().complete;
    expected.node_ticks = GetParam().node_ticks;
    EXPECT_EQ(*whole, expected);
}

std::vector<uint8_t> with(std::vector<uint8_t> bytes, std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Tails, SessionFileTail,
    ::testing::Values(SessionTail{"this_version_complete", 4, tail_of(1), true, TickSpan{3, 9}},
                      SessionTail{"this_version_not_said", 4, tail_of(0), std::nullopt},
                      SessionTail{"this_version_one_tick", 4, tail_of(1, 7, 7), true, TickSpan{7, 7}},
                      SessionTail{"this_version_no_node_ticks", 4, {1, 0}, true},
                      SessionTail{"this_version_bytes_after", 4, with(tail_of(1), {7}), true, TickSpan{3, 9}},
                      SessionTail{"this_version_cut_inside_its_node_ticks", 4, cut(tail_of(1), 1), std::nullopt},
                      SessionTail{"this_version_cut_before_its_node_ticks", 4, {1}, std::nullopt},
                      SessionTail{"this_version_node_ticks_backwards", 4, tail_of(1, 9, 3), std::nullopt},
                      SessionTail{"this_version_node_ticks_tag_not_a_boolean", 4, {1, 2}, std::nullopt},
                      SessionTail{"version_3_complete", 3, {1}, true},
                      SessionTail{"version_3_not_said", 3, {0}, std::nullopt},
                      SessionTail{"version_3_bytes_after", 3, tail_of(1), true},
                      SessionTail{"version_3_cut_short", 3, {}, std::nullopt},
                      SessionTail{"version_3_not_a_boolean", 3, {2}, std::nullopt},
                      SessionTail{"version_2_complete", 2, {1}, true},
                      SessionTail{"version_2", 2, {}, false},
                      SessionTail{"version_2_bytes_after", 2, {2, 1}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A single-stepped session's file runs long: it reads whole, its flag and
// its node ticks from its last bytes.
TEST_F(RecordingFiles, ALongSessionFileReadsWhole) {
    SchedulerRecording rec = golden_scheduler_recording();
    rec.execution_order.assign(20'000, {"a", "b"});
    const auto path = dir() / "scheduler@ff.tavik";
    ASSERT_TRUE(save_with_compression(rec, path).ok());
    ASSERT_GT(fs::file_size(path), 64u * 1024u);
    auto whole = load_recording<SchedulerRecording>(path);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_EQ(*whole, rec);
    // As an earlier version wrote it: container version 2, nothing after
    // the annotation.
    rec.node_files_complete = false;
    test::save_as_version(rec, path, 2);
    auto loaded = load_recording<SchedulerRecording>(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->node_files, rec.node_files);
    EXPECT_FALSE(loaded->node_files_complete);
    EXPECT_FALSE(loaded->node_ticks);
}

// The versions that always say whether every node saved a file save a
// session only once each did: a session of theirs saying otherwise is
// damaged (a replay would leave a node out), whatever its checks say.
TEST_F(RecordingFiles, ASessionSayingNotEveryNodeSavedAFileIsRefusedFromVersionThreeOn) {
    SchedulerRecording rec = golden_scheduler_recording();
    rec.node_files_complete = false;
    const auto path = dir() / "scheduler@ff.tavik";
    for (const uint32_t version : {3u, 4u, 5u}) {
        if (version == kRecordingContainerVersion) {
            ASSERT_TRUE(save_with_compression(rec, path).ok());
        } else {
            test::save_as_version(rec, path, version);
        }
        auto loaded = load_recording<SchedulerRecording>(path);
        ASSERT_FALSE(loaded.ok()) << version;
        EXPECT_EQ(loaded.error().to_string(),
                  "Recording file " + path.string() +
                      " is damaged: the session record (from byte 10): its node_files_complete flag is cleared, "
                      "which no session of its container version is saved with")
            << version;
    }
}

// ---- paths ------------------------------------------------------------------

TEST(SanitizePathComponent, LastPlainNameOrUnnamed) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (Case c : {Case{"../../etc/passwd", "passwd"}, Case{"a/b/", "b"}, Case{"", "unnamed"}, Case{"/", "unnamed"},
                   Case{".", "unnamed"}, Case{"..", "unnamed"}, Case{"a@b", "a@b"}, Case{"x/./..", "x"},
                   Case{"/abs/name", "name"}, Case{"plain", "plain"}}) {
        EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
    }
}

TEST_F(RecordingFiles, SessionPathsStayInsideTheSessionDirectory) {
    auto c = config("../../tmp");
    EXPECT_EQ(c.session_dir(), dir() / "out" / "tmp");
    EXPECT_EQ(c.node_path("a@b", "17f").filename(), "a_b@17f.tavik");
    EXPECT_EQ(c.node_path("../x", "17f").filename(), "x@17f.tavik");
    EXPECT_EQ(c.node_path("..", "17f").filename(), "unnamed@17f.tavik");
    EXPECT_EQ(c.node_path("n", "../a@b").filename(), "n@a_b.tavik");
    EXPECT_EQ(c.scheduler_path("../1a"), dir() / "out" / "tmp" / "scheduler@1a.tavik");
}

// Node and session names that cannot be file names (too long for a directory
// entry, or holding a NUL) get a name of their first 64 bytes, "~" and a hash
// of the whole name; names that fit keep their own.
TEST_F(RecordingFiles, NamesThatCannotBeFileNamesGetOnesThatCan) {
    const std::string id = "18d2f0c3a1b2c3d40";  // as long as the ids made for nodes
    auto c = config("s");
    const auto name_of = [&](const std::string& node) { return c.node_path(node, id).filename().string(); };
    // The longest name that fits: the file and its ".tmp" within 255 bytes.
    const size_t longest = 255 - (sizeof("@.tavik.tmp") - 1) - id.size();
    const std::string fits(longest, 'n');
    EXPECT_EQ(name_of(fits), fits + "@" + id + ".tavik");
    const std::string over(longest + 1, 'n');
    const std::string cut = name_of(over);
    EXPECT_EQ(cut.substr(0, 65), std::string(64, 'n') + "~");
    EXPECT_EQ(cut.size(), 64 + 1 + 16 + 1 + id.size() + 6);
    EXPECT_EQ(name_of(over), cut);                               // the same name, the same file name
    EXPECT_NE(name_of(std::string(longest + 1, 'n') + "x"), cut);  // another name, another one
    EXPECT_NE(name_of(std::string(300, 'n')), cut);
    EXPECT_LE(name_of(std::string(5000, 'n')).size(), 255u);
    // A slash still takes the last component, which may itself be too long.
    EXPECT_EQ(name_of("ns/talker"), "talker@" + id + ".tavik");
    EXPECT_EQ(name_of("ns/" + over).substr(0, 65), std::string(64, 'n') + "~");
    // A NUL would end the path the system sees.
    const std::string nul = name_of(std::string("a\0b", 3));
    EXPECT_EQ(nul.find('\0'), std::string::npos);
    EXPECT_EQ(nul.substr(0, 4), "a_b~");
    // A character is not cut in two: 21 three-byte characters are kept.
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "\u20ac";
    EXPECT_EQ(name_of(euros).substr(0, 64), euros.substr(0, 63) + "~");

    EXPECT_EQ(session_dir_name("flight"), "flight");
    EXPECT_EQ(session_dir_name("../../tmp"), "tmp");
    EXPECT_EQ(session_dir_name(std::string(255, 's')), std::string(255, 's'));
    const std::string long_session = session_dir_name(std::string(300, 's'));
    EXPECT_EQ(long_session.substr(0, 65), std::string(64, 's') + "~");
    EXPECT_EQ(long_session.size(), 81u);
    EXPECT_EQ(config(std::string(300, 's')).session_dir(), dir() / "out" / long_session);
}

TEST_F(RecordingFiles, ConfigDefaultsFromTheDataDirectoryAndTheEnvironment) {
    RecordingConfigYaml y;
    y.interval = 0;
    y.max_size_mb = 2;
    auto c = RecordingConfig::from(y);
    EXPECT_EQ(c.base_dir, dir() / "data" / "tavik" / "recordings");
    EXPECT_EQ(c.interval, 1u);
    EXPECT_EQ(c.max_bytes, 2u * 1048576u);
    EXPECT_EQ(c.session.rfind("recording_", 0), 0u);
    EXPECT_NE(c.session.find("_p" + std::to_string(::getpid())), std::string::npos);

    ::setenv("TAVIK_RECORD_SESSION", "field_test", 1);
    EXPECT_EQ(RecordingConfig::from(y).session, "field_test");
    y.max_size_mb = uint64_t{1} << 44;
    EXPECT_EQ(RecordingConfig::from(y).max_bytes, UINT64_MAX);
    ::unsetenv("TAVIK_RECORD_SESSION");
}

// ---- the recorder -------------------------------------------------------------

TEST_F(RecordingFiles, RecorderKeepsEveryIntervalthTick) {
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.interval = 3;
    y.output_dir = dir();
    NodeRecorder rec("n", "1", RecordingConfig::from(y));
    for (uint64_t t = 0; t < 7; ++t) {
        rec.begin_tick(t);
        rec.record_output("out", std::vector<uint8_t>{static_cast<uint8_t>(t)});
        rec.end_tick(100 + t);
    }
    const NodeRecording kept = rec.recording();
    const auto& snaps = kept.snapshots;
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(snaps[0].tick, 0u);
    EXPECT_EQ(snaps[1].tick, 3u);
    EXPECT_EQ(snaps[2].tick, 6u);
    EXPECT_EQ(snaps[1].outputs, (RecordedMessages{{"out", {3}}}));
    EXPECT_EQ(snaps[1].duration_ns, 103u);
    EXPECT_EQ(kept.first_tick, 0u);
    EXPECT_EQ(kept.last_tick, 6u);
    EXPECT_GE(snaps[2].timestamp_us, snaps[0].timestamp_us);
}

TEST_F(RecordingFiles, RecorderHonoursWhatItIsToldToCapture) {
    RecordingConfigYaml y;
    y.record_inputs = true;
    y.output_dir = dir();
    NodeRecorder rec("n", "1", RecordingConfig::from(y));
    rec.record_input("lost", std::vector<uint8_t>{1});  // no open snapshot
    rec.begin_tick(0);
    rec.record_input("in", std::vector<uint8_t>{1});
    rec.record_input("other", std::vector<uint8_t>{9});
    rec.record_input("in", std::vector<uint8_t>{2});
    rec.record_output("out", std::vector<uint8_t>{3});
    rec.end_tick(55);
    const NodeTickSnapshot s = rec.recording().snapshots.at(0);
    // Every message, in the order received, a topic as often as it came.
    EXPECT_EQ(s.inputs, (RecordedMessages{{"in", {1}}, {"other", {9}}, {"in", {2}}}));
    EXPECT_TRUE(s.outputs.empty());
    EXPECT_EQ(s.duration_ns, 0u);  // timing not recorded
}

TEST_F(RecordingFiles, SizeLimitStopsTheRecorderAndKeepsWhatFit) {
    NodeRecorder rec("n", "1", config());
    RecordingConfig c = config();
    c.max_bytes = 1000;
    NodeRecorder limited("n", "1", c);
    const std::vector<uint8_t> payload(400, 0xab);
    for (uint64_t t = 0; t < 4; ++t) {
        limited.begin_tick(t);
        limited.record_output("out", payload);
        limited.end_tick(1);
    }
    EXPECT_EQ(limited.recording().snapshots.size(), 2u);
    EXPECT_EQ(limited.bytes_recorded(), 1392u);
    EXPECT_FALSE(limited.enabled());
    auto saved = limited.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(load_recording<NodeRecording>(*saved)->snapshots.size(), 2u);

    rec.begin_tick(0);
    rec.end_tick(1);
    EXPECT_EQ(rec.bytes_recorded(), 64u);  // topic names and empty maps count 64
}

TEST_F(RecordingFiles, MaxSnapshotsKeepsTheNewest) {
    RecordingConfig c = config();
    c.max_snapshots = 2;
    NodeRecorder rec("n", "1", c);
    for (uint64_t t = 0; t < 5; ++t) {
        rec.begin_tick(t);
        rec.end_tick(1);
    }
    const NodeRecording kept = rec.recording();
    ASSERT_EQ(kept.snapshots.size(), 2u);
    EXPECT_EQ(kept.snapshots[0].tick, 3u);
    EXPECT_EQ(kept.first_tick, 3u);
    EXPECT_EQ(kept.last_tick, 4u);
}

// The recorder counts the set-backs of the scheduler's tick count since its
// recording began (from those there were then, 3 here) and its file marks
// them, counted from the first snapshot it keeps; it keeps no snapshot of
// the last tick there is, stamps each later than the one before, and its end
// no earlier than its last.
struct SetBackRecording {
    const char* name;
    uint64_t max_snapshots;
    std::vector<std::pair<uint64_t, uint64_t>> begun;  // tick, the scheduler's set-backs so far
    std::vector<std::pair<uint64_t, uint64_t>> kept;   // tick, the set-backs the snapshot came after
    TickSpan ticks;                                    // the lowest and highest kept
};

class ARecorder : public RecordingFiles, public ::testing::WithParamInterface<SetBackRecording> {};

TEST_P(ARecorder, MarksTheSetBacksOfItsSnapshots) {
    const SetBackRecording& c = GetParam();
    RecordingConfig config_with_limit = config();
    config_with_limit.max_snapshots = c.max_snapshots;
    NodeRecorder rec("n", "1", config_with_limit, 3);
    for (const auto& [tick, set_backs] : c.begun) {
        rec.begin_tick(tick, set_backs);
        rec.end_tick(1);
    }
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const NodeTickSnapshot& s : rec.recording().snapshots) kept.emplace_back(s.tick, s.set_backs);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(rec.kept_ticks(), c.ticks);
    auto saved = rec.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto back = load_recording<NodeRecording>(*saved);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->snapshots, rec.recording().snapshots);
    for (size_t i = 1; i < back->snapshots.size(); ++i)
        EXPECT_GT(back->snapshots[i].timestamp_us, back->snapshots[i - 1].timestamp_us) << i;
    EXPECT_GE(*back->ended_at_us, back->snapshots.back().timestamp_us);
}

constexpr uint64_t kLastTickThereIs = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Runs, ARecorder,
    ::testing::Values(SetBackRecording{"none", 0, {{0, 3}, {1, 3}, {2, 3}}, {{0, 0}, {1, 0}, {2, 0}}, TickSpan{0, 2}},
                      SetBackRecording{"set_back_twice",
                                       0,
                                       {{7, 3}, {8, 3}, {2, 4}, {3, 4}, {3, 6}},
                                       {{7, 0}, {8, 0}, {2, 1}, {3, 1}, {3, 3}},
                                       TickSpan{2, 8}},
                      SetBackRecording{"newest_kept_after_a_set_back",
                                       2,
                                       {{7, 3}, {8, 3}, {2, 4}, {3, 4}},
                                       {{2, 1}, {3, 1}},
                                       TickSpan{2, 3}},
                      SetBackRecording{"newest_kept_across_a_set_back",
                                       3,
                                       {{7, 3}, {8, 3}, {2, 4}, {3, 4}},
                                       {{8, 0}, {2, 1}, {3, 1}},
                                       TickSpan{2, 8}},
                      SetBackRecording{"the_last_tick_there_is_not_kept",
                                       0,
                                       {{kLastTickThereIs - 1, 3}, {kLastTickThereIs, 3}},
                                       {{kLastTickThereIs - 1, 0}},
                                       TickSpan{kLastTickThereIs - 1, kLastTickThereIs - 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingFiles, FinishWritesTheNodeFileOrRefusesAnEmptyRecording) {
    NodeRecorder empty("cam", "1a", config());
    auto none = empty.finish();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Recording for 'cam' has no snapshots \u2014 nothing to save");
    EXPECT_FALSE(fs::exists(config().session_dir()));

    NodeRecorder rec("../cam", "1a", config());
    rec.begin_tick(0);
    rec.end_tick(1);
    auto path = rec.finish();
    ASSERT_TRUE(path.ok()) << path.error().to_string();
    EXPECT_EQ(*path, dir() / "out" / "s" / "cam@1a.tavik");
    EXPECT_FALSE(rec.enabled());
    auto back = load_recording<NodeRecording>(*path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->node_name, "../cam");
    EXPECT_EQ(back->format_version, 3u);
    EXPECT_TRUE(back->ended_at_us.has_value());
    const auto bytes = test::read_file_bytes(*path);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), hex("54 41 56 49 4b 00 06 00 00 00"));
}

// The last tick count there is is refused while the recorder records, a size
// limit that disabled it included (its session still records), and no other;
// once its recording ended, that tick is refused no more.
TEST_F(RecordingFiles, RecorderRefusesTheLastTickThereIsUntilItsRecordingEnds) {
    constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
    RecordingConfig c = config();
    c.max_bytes = 100;
    NodeRecorder rec("n", "1", c);
    const auto refused = [&rec, kLast] {
        std::vector<bool> out;
        for (uint64_t t : {uint64_t{0}, uint64_t{7}, kLast - 1, kLast}) out.push_back(rec.refuses_tick(t));
        return out;
    };
    EXPECT_EQ(refused(), (std::vector<bool>{false, false, false, true}));
    rec.begin_tick(0);
    rec.record_output("out", std::vector<uint8_t>(200, 1));
    rec.end_tick(1);
    ASSERT_FALSE(rec.enabled());
    EXPECT_EQ(refused(), (std::vector<bool>{false, false, false, true}));
    (void)rec.finish();
    EXPECT_EQ(refused(), (std::vector<bool>{false, false, false, false}));
}

// A long recording goes to disk in appends while it runs: the session
// directory shows no file until the save, and the saved file holds every
// snapshot - also when only the newest are kept.
// The spool is read back in 64 KiB pieces wherever they fall: snapshots of
// 4681 bytes in the spool (with their length) put the ends of the first two
// pieces inside a snapshot's length, 2 and 4 bytes into it.
TEST_F(RecordingFiles, SnapshotsCutWhereverTheSpoolIsReadAreSavedWhole) {
    NodeRecorder rec("n", "1", config());
    const std::vector<uint8_t> payload(4613, 0x33);
    for (uint64_t t = 0; t < 30; ++t) {
        rec.begin_tick(t);
        rec.record_output("a", payload);
        rec.end_tick(t);
    }
    const NodeRecording kept = rec.recording();
    auto saved = rec.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto back = load_recording<NodeRecording>(*saved);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back->snapshots.size(), 30u);
    EXPECT_EQ(back->snapshots, kept.snapshots);
}

TEST_F(RecordingFiles, ALongRecordingIsSpooledAndSavedWhole) {
    constexpr uint64_t kTicks = 3000;  // about 400 KiB of snapshots
    RecordingConfig c = config();
    NodeRecorder all("all", "1", c);
    c.max_snapshots = 1000;
    NodeRecorder newest("newest", "1", c);
    const std::vector<uint8_t> payload(100, 0x5a);
    for (uint64_t t = 0; t < kTicks; ++t) {
        for (NodeRecorder* r : {&all, &newest}) {
            r->begin_tick(t);
            r->record_output("a", payload);
            r->record_output("b", std::vector<uint8_t>{static_cast<uint8_t>(t)});
            r->end_tick(t);
        }
    }
    ASSERT_TRUE(fs::is_directory(c.session_dir()));
    EXPECT_TRUE(fs::is_empty(c.session_dir()));  // the spools have no names

    auto saved = all.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto back = load_recording<NodeRecording>(*saved);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back->snapshots.size(), kTicks);
    for (uint64_t t = 0; t < kTicks; ++t) {
        const NodeTickSnapshot& s = back->snapshots[t];
        ASSERT_EQ(s.tick, t);
        ASSERT_EQ(s.outputs, (RecordedMessages{{"a", payload}, {"b", {static_cast<uint8_t>(t)}}}));
    }
    EXPECT_EQ(*back, all.recording());

    auto kept = newest.finish();
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    auto tail = load_recording<NodeRecording>(*kept);
    ASSERT_TRUE(tail.ok()) << tail.error().to_string();
    ASSERT_EQ(tail->snapshots.size(), 1000u);
    EXPECT_EQ(tail->first_tick, kTicks - 1000);
    EXPECT_EQ(tail->snapshots.front().tick, kTicks - 1000);
    EXPECT_EQ(tail->last_tick, kTicks - 1);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(c.session_dir()), {}).size(), 2u);
}

// A spool that cannot be made (the session directory planted as a link)
// stops the recording; the save reports why and writes nothing anywhere.
TEST_F(RecordingFiles, ASpoolThatCannotBeMadeIsReportedBySavingAndWritesNothing) {
    const auto elsewhere = dir() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir() / "out");
    fs::create_directory_symlink(elsewhere, dir() / "out" / "s");
    NodeRecorder rec("n", "1", config());
    const std::vector<uint8_t> payload(1000, 1);
    for (uint64_t t = 0; t < 200 && rec.enabled(); ++t) {
        rec.begin_tick(t);
        rec.record_output("a", payload);
        rec.end_tick(1);
    }
    EXPECT_FALSE(rec.enabled());
    auto saved = rec.finish();
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().to_string().find("is a symbolic link"), std::string::npos) << saved.error().to_string();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A spool whose number the program closed, opening a file of its own under
// it (as a daemon does): the recorder writes none of its snapshots there nor
// reads the program's bytes back as its own; the recording stops, and the
// save says why.
TEST_F(RecordingFiles, ASpoolWhoseNumberTheProgramReusedLeavesTheProgramsFileAlone) {
    const auto own = dir() / "own";
    const RecordingConfig c = config();
    EXPECT_EQ(test::run_in_child([&] {
                  NodeRecorder rec("n", "1", c);
                  const std::vector<uint8_t> payload(1000, 1);
                  uint64_t t = 0;
                  const auto record = [&](uint64_t ticks) {
                      for (const uint64_t end = t + ticks; t < end && rec.enabled(); ++t) {
                          rec.begin_tick(t);
                          rec.record_output("a", payload);
                          rec.end_tick(t);
                      }
                  };
                  record(100);  // written out once at least
                  int spool = -1;
                  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                      std::error_code ec;
                      if (fs::read_symlink(e.path(), ec).string().rfind(c.session_dir().string(), 0) == 0)
                          spool = std::stoi(e.path().filename().string());
                  }
                  if (spool < 0) return 1;
                  const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                  if (fd < 0 || ::dup2(fd, spool) != spool || ::write(spool, "a", 1) != 1) return 2;
                  ::close(fd);
                  record(200);
                  if (rec.enabled()) return 3;
                  auto saved = rec.finish();
                  if (saved.ok()) return 4;
                  if (saved.error().to_string().find("closed by the program") == std::string::npos) return 5;
                  return ::write(spool, "c", 1) == 1 ? 0 : 6;
              }),
              0);
    EXPECT_EQ(test::read_file(own), "ac");
}

// A recorder whose spool went to disk before a fork(): the child's copy
// records on into a spool of its own, which starts with what was spooled
// before the fork, while the parent goes on writing its own; each saves
// every snapshot it recorded, the child under a name of its own.
TEST_F(RecordingFiles, AForkChildsCopyOfARecorderSavesWhatItRecordedBeforeAndAfterTheFork) {
    NodeRecorder rec("n", "1", config());
    const std::vector<uint8_t> payload(1000, 0x42);
    auto record = [&](uint64_t from, uint64_t to, uint8_t mark) {
        for (uint64_t t = from; t < to; ++t) {
            rec.begin_tick(t);
            rec.record_output("a", payload);
            rec.record_output("who", std::vector<uint8_t>{mark});
            rec.end_tick(1);
        }
    };
    // What a snapshot of tick t says of who recorded it.
    auto marks_of = [](const NodeRecording& r) {
        std::vector<uint8_t> marks;
        for (const NodeTickSnapshot& s : r.snapshots) marks.push_back(s.outputs.at(1).bytes.at(0));
        return marks;
    };
    record(0, 100, 'b');  // about 100 KiB: written out of memory before the fork
    EXPECT_EQ(test::run_in_child([&] {
                  record(100, 150, 'c');
                  rec.rename("2");
                  auto saved = rec.finish();
                  if (!saved.ok()) return 1;
                  auto back = load_recording<NodeRecording>(*saved);
                  if (!back.ok() || back->snapshots.size() != 150) return 2;
                  std::vector<uint8_t> expected(100, 'b');
                  expected.insert(expected.end(), 50, 'c');
                  return marks_of(*back) == expected && saved->filename() == "n@2.tavik" ? 0 : 3;
              }),
              0);
    record(100, 120, 'p');
    auto saved = rec.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto back = load_recording<NodeRecording>(*saved);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    std::vector<uint8_t> expected(100, 'b');
    expected.insert(expected.end(), 20, 'p');
    EXPECT_EQ(marks_of(*back), expected);
    EXPECT_EQ(saved->filename(), "n@1.tavik");
    auto child = load_recording<NodeRecording>(saved->parent_path() / "n@2.tavik");
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    EXPECT_EQ(child->snapshots.size(), 150u);
}

// What a fork() child's code does with its copy of a recorder whose tick was
// open at the fork, the node's code having begun it and sent message 2.
struct ForkTickCase {
    const char* name;
    std::function<void(NodeRecorder&)> in_child;
    std::vector<std::string> child_ticks;  // what each snapshot the child saves holds
};
void PrintTo(const ForkTickCase& c, std::ostream* os) { *os << c.name; }

class ATickOpenAtAFork : public RecordingFiles, public ::testing::WithParamInterface<ForkTickCase> {};

// The child's recording keeps that tick, with what its code sends there
// after the fork; the parent's keeps it with what the parent sends.
TEST_P(ATickOpenAtAFork, IsKeptByTheChildAsByTheParent) {
    NodeRecorder rec("n", "1", config());
    const auto send = [&](char mark) { rec.record_output("who", std::vector<uint8_t>{uint8_t(mark)}); };
    const auto what_each_tick_sent = [](const fs::path& file) {
        std::vector<std::string> ticks;
        auto back = load_recording<NodeRecording>(file);
        if (!back.ok()) return ticks;
        for (const NodeTickSnapshot& s : back->snapshots) {
            std::string sent;
            for (const RecordedMessage& m : s.outputs) sent += char(m.bytes.at(0));
            ticks.push_back(sent);
        }
        return ticks;
    };
    for (uint64_t t = 0; t < 2; ++t) {
        rec.begin_tick(t);
        rec.tick_started();
        send(char('0' + t));
        rec.end_tick(1);
    }
    rec.begin_tick(2);
    rec.tick_started();
    send('2');
    EXPECT_EQ(test::run_in_child([&] {
                  GetParam().in_child(rec);
                  rec.rename("2");
                  auto saved = rec.finish();
                  return saved.ok() && what_each_tick_sent(*saved) == GetParam().child_ticks ? 0 : 1;
              }),
              0);
    send('p');
    rec.end_tick(1);
    auto saved = rec.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(what_each_tick_sent(*saved), (std::vector<std::string>{"0", "1", "2p"}));
}

INSTANTIATE_TEST_SUITE_P(
    ChildCode, ATickOpenAtAFork,
    ::testing::Values(ForkTickCase{"saves_at_once", [](NodeRecorder&) {}, {"0", "1", "2"}},
                      ForkTickCase{"sends_on_in_that_tick",
                                   [](NodeRecorder& r) { r.record_output("who", std::vector<uint8_t>{'c'}); },
                                   {"0", "1", "2c"}},
                      ForkTickCase{"ticks_again",
                                   [](NodeRecorder& r) {
                                       r.begin_tick(3);
                                       r.tick_started();
                                       r.record_output("who", std::vector<uint8_t>{'3'});
                                       r.end_tick(1);
                                   },
                                   {"0", "1", "2", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A save that fails after its temporary file was made leaves no file behind.
TEST_F(RecordingFiles, AFailedSaveRemovesItsTemporaryFile) {
    const auto path = dir() / "s" / "cam@1a.tavik";
    fs::create_directories(path);  // the final name is taken by a directory: the rename fails
    EXPECT_FALSE(save_with_compression(golden_node_recording(), path).ok());
    EXPECT_FALSE(fs::exists(recording_temp_path(path)));
}

}  // namespace
}  // namespace tavik
