/*
 * Checks the compact encoding of ControlCommand: exact bytes for pause and set_node_rate, a round
 * trip of each listed command, the decoder's refusal of short or malformed input with the compact
 * module's own error texts, and the record constants. Every encoding goes through the local encode
 * helper into a growable buffer. Every decode reads from a compact::Reader over those bytes and is
 * judged by r.ok(), r.error() and r.remaining().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/control_command.hpp"

namespace tavik {
namespace {

std::vector<uint8_t> encode(const ControlCommand& c) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    c.encode(w);
    return out;
}

TEST(ControlCommand, PauseOfCamIsFifteenGoldenBytes) {
    // Variant index 0 in four bytes, an eight-byte name count of 3, then the three name bytes: 15
    // in all.
    std::vector<uint8_t> expected = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x63, 0x61, 0x6D};
    EXPECT_EQ(encode(ControlCommand::pause("cam")), expected);
}

TEST(ControlCommand, SetNodeRateGoldenBytes) {
    // Index 2, a one-byte name, then the eight bytes of the double, appended from its in-memory
    // copy.
    std::vector<uint8_t> expected = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'n'};
    double rate = 12.5;
    uint8_t raw[8];
    std::memcpy(raw, &rate, 8);
    expected.insert(expected.end(), raw, raw + 8);
    EXPECT_EQ(encode(ControlCommand::set_node_rate("n", 12.5)), expected);
}

TEST(ControlCommand, EveryVariantRoundTrips) {
    const ControlCommand cases[] = {
        ControlCommand::pause("cam"),      ControlCommand::resume("lidar_driver"),
        ControlCommand::set_node_rate("planner", 30.0), ControlCommand::stop(),
        ControlCommand::reserved(),        ControlCommand::pause(""),
        ControlCommand::resume("n\xC3\xA9ud"),
    };
    for (const auto& c : cases) {
        auto bytes = encode(c);
        compact::Reader r(bytes);
        ControlCommand back = ControlCommand::decode(r);
        ASSERT_TRUE(r.ok()) << r.error()->text;
        EXPECT_EQ(back, c);
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Stop and reserved carry no payload: their encodings are just their four-byte indexes.
    EXPECT_EQ(encode(ControlCommand::stop()), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(encode(ControlCommand::reserved()), (std::vector<uint8_t>{4, 0, 0, 0}));
}

// The decoder reads only what stop needs, so trailing bytes leave it ok and are not reported.
TEST(ControlCommand, StopWithTrailingBytesDecodesAsStop) {
    std::vector<uint8_t> bytes = {3, 0, 0, 0, 0xFF, 0xEE};
    compact::Reader r(bytes);
    EXPECT_EQ(ControlCommand::decode(r), ControlCommand::stop());
    EXPECT_TRUE(r.ok());
}

struct BadInput {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
};

TEST(ControlCommand, DecoderRefusesBadInput) {
    // Index 5 is out of range for five variants; the short cases cut the input inside the index,
    // the name count, the name and the eight-byte rate; the last gives a name whose only byte is
    // not UTF-8.
    const BadInput cases[] = {
        {"index 5", {5, 0, 0, 0}, compact::bad_variant_text(5, 5)},
        {"short index", {0, 0, 0}, compact::early_end_text()},
        {"short length", {0, 0, 0, 0, 3, 0, 0}, compact::early_end_text()},
        {"short name", {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}, compact::early_end_text()},
        {"short rate", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, compact::early_end_text()},
        {"bad utf8", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}, compact::bad_utf8_text(0, 1)},
    };
    for (const auto& c : cases) {
        compact::Reader r(c.bytes);
        (void)ControlCommand::decode(r);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error()->text, c.error) << c.what;
    }
}

TEST(ControlCommand, TopicRecordConstants) {
    // Constants of the command's topic record, pinned so a change to them shows up here.
    EXPECT_EQ(ControlCommand::kRecordSize, 32u);
    EXPECT_EQ(ControlCommand::kRecordAlign, 8u);
    EXPECT_TRUE(ControlCommand::kSerialized);
}

}  // namespace
}  // namespace tavik
