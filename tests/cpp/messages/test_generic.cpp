// GenericMessage: building, payload and metadata, encoding, the log summary,
// and records whose stored lengths were corrupted in shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/generic.hpp"
#include "messages/payload_render.hpp"

namespace tavik::msg {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// 13 is odd, so i * 13 + 5 runs through all 256 byte values before repeating, and a payload byte
// that lands in the wrong place shows.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
    return p;
}

// A failed create is recorded by the test, and an empty message is returned so the calling loop
// still runs.
GenericMessage make(const std::vector<uint8_t>& payload) {
    auto m = GenericMessage::create(payload);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : GenericMessage{};
}

// The expected split: the first 256 bytes go inline and the rest go to overflow.
struct SplitCase {
    size_t length;
    uint16_t inline_len;
    uint32_t overflow_len;
};

TEST(GenericMessage, CreateSplitsThePayload) {
    // 257 splits as 256 + 1 and 4095 as 256 + 3839. 4096 fills both areas (256 + 3840), the
    // largest payload create accepts.
    for (auto c : {SplitCase{0, 0, 0}, SplitCase{1, 1, 0}, SplitCase{256, 256, 0}, SplitCase{257, 256, 1},
                   SplitCase{4095, 256, 3839}, SplitCase{4096, 256, 3840}}) {
        const auto payload = counting(c.length);
        const GenericMessage m = make(payload);
        EXPECT_EQ(m.inline_len, c.inline_len) << c.length;
        EXPECT_EQ(m.overflow_len, c.overflow_len) << c.length;
        EXPECT_EQ(m.metadata_len, 0);
        if (c.length == 257) {
            // The first overflow byte is payload byte 256, the first one past the inline area.
            EXPECT_EQ(m.overflow_data[0], payload[256]);
        }
        // Bytes beyond the used lengths are zero.
        for (size_t i = c.inline_len; i < GenericMessage::kInlineCapacity; ++i) ASSERT_EQ(m.inline_data[i], 0);
        for (size_t i = c.overflow_len; i < GenericMessage::kOverflowCapacity; ++i) ASSERT_EQ(m.overflow_data[i], 0);
    }
}

TEST(GenericMessage, CreateRefusesAnOversizedPayload) {
    // 4097 is one byte over the 4096 limit. The error reports the field, the bounds and the actual
    // size as text.
    auto m = GenericMessage::create(counting(4097));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), TavikError::Kind::InvalidInput);
    const auto* v = m.error().get_if<ValidationError>();
    ASSERT_NE(v, nullptr);
    const auto* range = std::get_if<ValidationError::OutOfRange>(&v->v);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->field, "data");
    EXPECT_EQ(range->min, "0");
    EXPECT_EQ(range->max, "4096");
    EXPECT_EQ(range->actual, "4097");
}

TEST(GenericMessage, DataAndEncodingRoundTripEveryLength) {
    const auto all = counting(GenericMessage::kMaxPayload);
    for (size_t n = 0; n <= GenericMessage::kMaxPayload; ++n) {
        const std::vector<uint8_t> payload(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
        const GenericMessage m = make(payload);
        ASSERT_EQ(m.data(), payload) << n;
        const auto encoded = encode_to_bytes(m);
        // 30 fixed bytes = three 8-byte counts (inline, overflow, metadata) + the 2-byte
        // inline_len + the 4-byte overflow_len, plus the n payload bytes. No metadata is set here.
        ASSERT_EQ(encoded.size(), 30 + n);
        auto back = decode_from_bytes<GenericMessage>(encoded);
        ASSERT_TRUE(back.ok()) << n;
        ASSERT_TRUE(*back == m) << n;
        // The decoded memory image equals the built one byte for byte, so unused bytes come back
        // zeroed.
        ASSERT_EQ(std::memcmp(&*back, &m, sizeof m), 0) << n;
    }
}

TEST(GenericMessage, MetadataTravelsAndNeedsValidText) {
    GenericMessage m = make(bytes_of("x"));
    // With metadata_len 0, metadata() gives no value.
    EXPECT_EQ(m.metadata(), std::nullopt);
    std::memcpy(m.metadata_bytes, "camera", 6);
    m.metadata_len = 6;
    EXPECT_EQ(m.metadata(), "camera");
    const auto encoded = encode_to_bytes(m);
    // 30 fixed bytes + 1 payload byte + 6 metadata bytes.
    EXPECT_EQ(encoded.size(), 30u + 1 + 6);
    auto back = decode_from_bytes<GenericMessage>(encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->metadata(), "camera");
    EXPECT_EQ(back->metadata_len, 6);

    // A 0xFF byte makes the metadata invalid as text, and metadata() then gives no value even
    // though metadata_len is still 6.
    m.metadata_bytes[0] = 0xFF;
    EXPECT_EQ(m.metadata(), std::nullopt);
}

struct SummaryCase {
    const char* label;
    std::vector<uint8_t> payload;
    const char* metadata;
    std::string summary;
};

std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// This matches the hex dump of n bytes of 0xC1, written as two-digit pairs separated by single
// spaces.
std::string hex_c1(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? " c1" : "c1";
    return s;
}

// Depth d gives 2 * d bytes, so depth 127 is the 254-byte payload below.
std::vector<uint8_t> nested_json(size_t depth) {
    return bytes_of(std::string(depth, '[') + std::string(depth, ']'));
}

// Depth d gives d + 1 bytes, so depth 1024 is the 1025-byte payload below.
std::vector<uint8_t> nested_msgpack(size_t depth) {
    std::vector<uint8_t> p(depth, 0x91);  // array of one element
    p.push_back(0xC0);                    // nil
    return p;
}

TEST(GenericMessage, LogSummaryTable) {
    // A JSON string rendered as 300 bytes, and one with a 2-byte character
    // across byte 200.
    const std::string long_text = std::string(1, '"').append(298, 'a').append(1, '"');
    // 1 + 198 + 2 + 98 + 1 = 300 bytes. The two-byte character fills bytes 199 and 200, so a cut
    // at 200 bytes would split it, and the expected cut stops at 199.
    const std::string accented = std::string(1, '"').append(198, 'a').append("\xC3\xA9").append(98, 'b').append(1, '"');
    // JSON is tried first, then the first MessagePack value, then a hex dump of at most 32 bytes
    // with an ellipsis. Metadata appears only with the hex dump. A rendering over 200 bytes is cut
    // and followed by the payload's total size.
    const std::vector<SummaryCase> cases = {
        {"empty", {}, nullptr, "<0 bytes: >"},
        {"json text", bytes_of(R"({"b": 2, "a": [1, 2]})"), nullptr, R"({"a":[1,2],"b":2})"},
        {"json with white space", bytes_of(" \n[true, null, \"x\"]\t"), nullptr, R"([true,null,"x"])"},
        {"messagepack map", {0x81, 0xA1, 0x61, 0x01}, nullptr, R"({"a":1})"},
        {"messagepack first value only", {0x01, 0xC1, 0xC1}, nullptr, "1"},
        {"messagepack nan", {0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, nullptr, "null"},
        {"messagepack negative", {0xD0, 0x85}, nullptr, "-123"},
        {"not json, messagepack integer", bytes_of("hello"), nullptr, "104"},
        {"hex", {0xC1}, nullptr, "<1 bytes: c1>"},
        {"hex with metadata", {0xC1}, "cam", "<1 bytes: c1, meta: cam>"},
        {"hex cut", repeat(0xC1, 40), nullptr, "<40 bytes: " + hex_c1(32) + " ...>"},
        {"hex cut with metadata", repeat(0xC1, 40), "cam", "<40 bytes: " + hex_c1(32) + " ..., meta: cam>"},
        {"json metadata not shown", bytes_of("1"), "cam", "1"},
        {"messagepack bytes", {0xC4, 0x01, 0x00}, nullptr, "<3 bytes: c4 01 00>"},
        {"messagepack integer key", {0x81, 0x01, 0x02}, nullptr, "<3 bytes: 81 01 02>"},
        {"messagepack invalid text", {0xA1, 0xFF}, nullptr, "<2 bytes: a1 ff>"},
        {"forged array count", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr, "<5 bytes: dd ff ff ff ff>"},
        {"forged map count", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr, "<5 bytes: df ff ff ff ff>"},
        {"200-byte cut", bytes_of("  " + long_text + "  "), nullptr,
         long_text.substr(0, 200) + "... (304 bytes total)"},
        {"cut on a character boundary", bytes_of(accented), nullptr,
         accented.substr(0, 199) + "... (300 bytes total)"},
        {"json nested 127", nested_json(127), nullptr,
         std::string(127, '[') + std::string(73, ']') + "... (254 bytes total)"},
        // 128 levels is not JSON; its first byte '[' is the MessagePack integer 91.
        {"json nested 128", nested_json(128), nullptr, "91"},
        {"messagepack nested 1023", nested_msgpack(1023), nullptr, std::string(200, '[') + "... (1024 bytes total)"},
        {"messagepack nested 1024", nested_msgpack(1024), nullptr, "<1025 bytes: " + [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += i ? " 91" : "91";
             return s;
         }() + " ...>"},
    };
    for (const auto& c : cases) {
        GenericMessage m = make(c.payload);
        if (c.metadata) {
            // metadata_len is set before the copy because the copy length comes from it.
            m.metadata_len = static_cast<uint16_t>(std::strlen(c.metadata));
            std::memcpy(m.metadata_bytes, c.metadata, m.metadata_len);
        }
        EXPECT_EQ(log_summary(m), c.summary) << c.label;
    }
}

// A record written by another program may hold any lengths; every reader
// bounds them by the arrays' capacities.
TEST(GenericMessage, CorruptLengthsAreBounded) {
    GenericMessage m = make(repeat(0xC1, 4096));
    // These lengths exceed every area: inline holds 256, overflow 3840 and metadata 256.
    m.inline_len = 0xFFFF;
    m.overflow_len = 0xFFFFFFFF;
    m.metadata_len = 0xFFFF;
    std::memset(m.metadata_bytes, 'm', sizeof m.metadata_bytes);

    // data() bounds each length by its area's capacity, so it gives 256 + 3840 = 4096 bytes.
    EXPECT_EQ(m.data(), repeat(0xC1, 4096));
    EXPECT_EQ(m.metadata(), std::string(256, 'm'));
    EXPECT_EQ(log_summary(m), "<4096 bytes: " + [] {
                  std::string s;
                  for (int i = 0; i < 32; ++i) s += i ? " c1" : "c1";
                  return s;
              }() + " ..., meta: " + std::string(256, 'm') + ">");

    const auto encoded = encode_to_bytes(m);
    // The encoding uses the bounded lengths: 30 fixed bytes + 4096 payload + 256 metadata.
    EXPECT_EQ(encoded.size(), 30u + 4096 + 256);
    auto back = decode_from_bytes<GenericMessage>(encoded);
    ASSERT_TRUE(back.ok());
    // Decoding stores the bounded lengths, not the corrupt ones.
    EXPECT_EQ(back->inline_len, 256);
    EXPECT_EQ(back->overflow_len, 3840u);
    EXPECT_EQ(back->metadata_len, 256);
    EXPECT_EQ(back->data(), m.data());
}

// In a ring slot only the lengths and the used bytes travel: the writer
// leaves the rest of the slot as it was, and the reader bounds what it finds
// and gives zeros beyond the lengths.
TEST(GenericMessage, SlotsCarryOnlyTheUsedBytes) {
    for (size_t n : {size_t{0}, size_t{16}, size_t{256}, size_t{300}, size_t{4096}}) {
        const GenericMessage m = make(counting(n));
        // The slot starts as 0xAB so that any byte the writer skips can be told apart from what it
        // writes.
        std::vector<uint8_t> slot(sizeof(GenericMessage), 0xAB);
        GenericMessage::write_to_slot(slot.data(), m);
        const size_t first = std::min<size_t>(n, GenericMessage::kInlineCapacity);
        // A payload of 256 bytes or more fills the inline area, so no untouched inline byte is
        // left to check.
        if (first < GenericMessage::kInlineCapacity) {
            EXPECT_EQ(slot[first], 0xAB) << n;  // untouched
        }
        // No metadata is set, so the first metadata byte is left as 0xAB.
        EXPECT_EQ(slot[offsetof(GenericMessage, metadata_bytes)], 0xAB) << n;
        GenericMessage back{};
        GenericMessage::read_from_slot(slot.data(), back);
        EXPECT_TRUE(back == m) << n;
    }
    // Lengths beyond the areas, as another writer could leave them.
    std::vector<uint8_t> slot(sizeof(GenericMessage), 0x5A);
    GenericMessage back{};
    GenericMessage::read_from_slot(slot.data(), back);
    EXPECT_EQ(back.data(), repeat(0x5A, 4096));
    EXPECT_EQ(back.metadata(), std::string(256, 'Z'));
}

// One slot written again and again, as a ring reuses it: a length the slot
// already holds is left as it is, a changed one is written, and every value
// reads back whole.
TEST(GenericMessage, AReusedSlotReadsBackEachValue) {
    std::vector<uint8_t> slot(sizeof(GenericMessage), 0);
    // Shrinking writes (300 then 16, 4096 then 256) leave older bytes past the new lengths. Only a
    // reader that gives zeros beyond the lengths matches a freshly built message. The repeated 16
    // writes a length the slot already holds.
    for (size_t n : {size_t{300}, size_t{16}, size_t{16}, size_t{0}, size_t{4096}, size_t{256}, size_t{300}}) {
        const GenericMessage m = make(counting(n));
        GenericMessage::write_to_slot(slot.data(), m);
        GenericMessage back{};
        GenericMessage::read_from_slot(slot.data(), back);
        EXPECT_TRUE(back == m) << n;
    }
}

// Counts and length fields are written on their own so that they can disagree. The bytes written
// after each count are capped (300, 4000, 300), so a huge count claims more data than follows it
// without building a huge buffer.
std::vector<uint8_t> encoding_with(uint64_t inline_count, uint16_t inline_len, uint64_t overflow_count,
                                   uint32_t overflow_len, uint64_t metadata_count) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    w.count(inline_count);
    out.insert(out.end(), std::min<uint64_t>(inline_count, 300), 0x11);
    w.u16(inline_len);
    w.count(overflow_count);
    out.insert(out.end(), std::min<uint64_t>(overflow_count, 4000), 0x22);
    w.u32(overflow_len);
    w.count(metadata_count);
    out.insert(out.end(), std::min<uint64_t>(metadata_count, 300), 0x33);
    return out;
}

struct DecodeCase {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string error;
};

TEST(GenericMessage, DecodeRefusesBadCounts) {
    const std::vector<DecodeCase> cases = {
        {"inline count above capacity", encoding_with(257, 257, 0, 0, 0),
         "generic message: inline data count 257 exceeds its capacity of 256 bytes"},
        {"overflow count above capacity", encoding_with(256, 256, 3841, 3841, 0),
         "generic message: overflow data count 3841 exceeds its capacity of 3840 bytes"},
        {"metadata count above capacity", encoding_with(0, 0, 0, 0, 257),
         "generic message: metadata count 257 exceeds its capacity of 256 bytes"},
        {"huge count", encoding_with(0, 0, 0, 0, ~0ull),
         "generic message: metadata count 18446744073709551615 exceeds its capacity of 256 bytes"},
        {"inline_len disagrees", encoding_with(5, 6, 0, 0, 0),
         "generic message: inline_len 6 disagrees with its byte count 5"},
        {"overflow_len disagrees", encoding_with(256, 256, 2, 1, 0),
         "generic message: overflow_len 1 disagrees with its byte count 2"},
        {"ends inside the overflow", [] {
             auto b = encoding_with(256, 256, 100, 100, 0);
             // 8-byte inline count + 256 bytes + 2-byte inline_len + 8-byte overflow count + 50 of
             // the 100 overflow bytes.
             b.resize(8 + 256 + 2 + 8 + 50);
             return b;
         }(),
         "io error: failed to fill whole buffer"},
        {"ends before the metadata", [] {
             auto b = encoding_with(0, 0, 0, 0, 0);
             // Dropping the last byte cuts the final 8-byte metadata count short.
             b.pop_back();
             return b;
         }(),
         "io error: failed to fill whole buffer"},
    };
    // Counts are checked against capacity before lengths are compared. An oversized count fails
    // with its full 64-bit value in the text.
    for (const auto& c : cases) {
        auto m = decode_from_bytes<GenericMessage>(c.bytes);
        ASSERT_FALSE(m.ok()) << c.label;
        EXPECT_EQ(m.error().text, c.error) << c.label;
    }
}

}  // namespace
}  // namespace tavik::msg
