// Damaged recording files are refused saying where: every bit of a small
// session file of this version and of its node file flipped in turn, each
// refusal naming the file, the part of it (a snapshot from its first byte,
// with its tick once read; the head, the tail, the session record, a field
// of the header) and what was wrong there, the node as its session names
// it; and a table of fields damaged, each refusal's text whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recording_fixture.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/session_replay.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

using Damage = test::RecordingDirs;

// A session "s" of node "cam", recorded in ticks 0 to 2, each snapshot
// receiving and sending one message; its files saved in `dir`.
struct SmallSession {
    fs::path dir;
    fs::path session_file;
    fs::path node_file;
};

SmallSession save_small_session(const fs::path& dir) {
    fs::create_directories(dir);
    NodeRecording node = NodeRecording::create("cam", "1", "s");
    for (const uint64_t t : {0, 1, 2}) {
        NodeTickSnapshot s;
        s.tick = t;
        s.timestamp_us = 1'000 + t;
        s.inputs = {{"i", {static_cast<uint8_t>(t)}}};
        s.outputs = {{"o", {static_cast<uint8_t>(t), 7}}};
        node.snapshots.push_back(s);
    }
    node.last_tick = 2;
    test::span_stamps(node);
    SmallSession out{dir, dir / "scheduler@1.tavik", dir / "cam@1.tavik"};
    EXPECT_TRUE(save_with_compression(node, out.node_file).ok());
    SchedulerRecording rec = SchedulerRecording::create("1", "s");
    rec.total_ticks = 3;
    rec.add_node_recording("cam", "cam@1.tavik");
    rec.node_ticks = TickSpan{0, 2};
    EXPECT_TRUE(save_with_compression(rec, out.session_file).ok());
    return out;
}

// Why the session of `session_file` does not replay: the refusal of its
// listing and that of its replay, which must be the same; empty when it
// replays.
std::string refusal_of_session(const fs::path& session_file) {
    auto loaded = load_recording_with_dir<SchedulerRecording>(session_file);
    if (!loaded.ok()) return loaded.error().to_string();
    auto listed = session_replayers(*loaded, session_file, NodeFileUse::Check);
    auto replayed = session_replayers(*loaded, session_file, NodeFileUse::Load);
    const std::string listed_text = listed.ok() ? "" : listed.error().to_string();
    const std::string replayed_text = replayed.ok() ? "" : replayed.error().to_string();
    EXPECT_EQ(listed_text, replayed_text);
    return replayed_text;
}

// The parts a refusal names, one of which it must, and what only a
// decoder says, which it must not be left with.
const std::vector<std::string> kParts = {"the head (",
                                         "the tail (",
                                         "the session record (",
                                         "its header's magic (bytes 0-5)",
                                         "its header's container version (bytes 6-9)"};
const std::vector<std::string> kDecoderWords = {"io error", "failed to fill", "not valid utf8", "tag for enum",
                                                "invalid u8", "while decoding"};

// What is wrong with `text`, the refusal of a file damaged at bit `bit` of
// byte `at` of `file`: empty when it names the file, a part and what was
// wrong there in words of its own, and nodes only as `node`.
std::string fault_of(const std::string& text, const fs::path& file, size_t at, int bit, const std::string& node) {
    const std::string where = fmt::format("bit {} of byte {} of {}: ", bit, at, file.filename().string());
    if (text.empty()) return where + "not refused";
    if (text.find(file.string()) == std::string::npos) return where + "does not name the file: " + text;
    bool part = text.find("snapshot ") != std::string::npos;
    for (const std::string& p : kParts) part = part || text.find(p) != std::string::npos;
    if (!part) return where + "names no part: " + text;
    for (const std::string& w : kDecoderWords)
        if (text.find(w) != std::string::npos) return where + "carries a decoder's words: " + text;
    for (size_t i = text.find("node '"); i != std::string::npos; i = text.find("node '", i + 1))
        if (text.compare(i, 7 + node.size(), "node '" + node + "'") != 0) return where + "names another node: " + text;
    return {};
}

// The byte at `at` of the file at `p` made `value`, in place: a file rewritten
// whole would be written out to disk at each close.
void put_byte(const fs::path& p, size_t at, uint8_t value) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

// Every bit of the session file and of its node file flipped in turn: each
// copy is refused alike by its listing and its replay, and a node file
// added alone too, naming the file, the part and what was wrong there.
TEST_F(Damage, EveryBitFlippedIsRefusedNamingTheFileAndThePart) {
    const SmallSession s = save_small_session(base() / "s");
    ASSERT_EQ(refusal_of_session(s.session_file), "");
    std::map<std::string, int> faults;  // each fault once, with how often it came
    size_t flips = 0;
    for (const fs::path& file : {s.session_file, s.node_file}) {
        const std::vector<uint8_t> whole = test::read_file_bytes(file);
        for (size_t at = 0; at < whole.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                put_byte(file, at, static_cast<uint8_t>(whole[at] ^ (1u << bit)));
                ++flips;
                const std::string text = refusal_of_session(s.session_file);
                if (auto f = fault_of(text, file, at, bit, "cam"); !f.empty()) faults[f.substr(f.find(": ") + 2)] += 1;
                if (file == s.node_file) {
                    auto alone = NodeReplayer::load(file);
                    const std::string alone_text = alone.ok() ? "" : alone.error().to_string();
                    if (auto f = fault_of(alone_text, file, at, bit, "cam"); !f.empty()) faults["alone: " + f] += 1;
                }
            }
            put_byte(file, at, whole[at]);
        }
    }
    EXPECT_GT(flips, 2'000u);
    for (const auto& [fault, count] : faults) ADD_FAILURE() << count << " x " << fault;
}

}  // namespace
}  // namespace tavik
