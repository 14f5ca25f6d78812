// The compact binary encoding: byte layouts, round trips and decoding failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compact.hpp"

namespace tavik::compact {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs f against a Writer bound to a fresh growable buffer and returns that buffer, so each case
// gets exactly the bytes its writes produce; ByteLayouts and count_prefix build their inputs from
// it.
template <class F>
Bytes encode(F&& f) {
    Bytes out;
    Writer w(out);
    f(w);
    return out;
}

// Copies the characters one per byte, so a test can put bytes that are not valid UTF-8 (the
// escaped ones in DecodingFailures) after a count prefix.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record of every kind of value, encoded member by member.
struct Sample {
    bool flag = false;
    uint8_t a = 0;
    int8_t b = 0;
    uint16_t c = 0;
    int16_t d = 0;
    uint32_t e = 0;
    int32_t f = 0;
    uint64_t g = 0;
    int64_t h = 0;
    // 128-bit members take 16 bytes each, low half first, as the u128 row of ByteLayouts shows.
    uint128 i = 0;
    int128 j = 0;
    float k = 0;
    double l = 0;
    char32_t ch = 0;
    std::string text;
    Bytes blob;
    std::optional<uint32_t> maybe;
    std::vector<float> seq;
    std::map<std::string, int32_t> table;
    // Written with no count; the decoder knows there are three, so a fixed array costs exactly 12
    // bytes.
    float fixed[3] = {};
    uint32_t which = 0;  // enumeration: 0 none, 1 with a string, 2 with two numbers
    // Payload fields of which are written and read only for their own index, yet operator==
    // compares all of them: a Sample round-trips only while the payload of the other indexes stays
    // at its default, as in highs (which 2, empty which_text) and with_text (which 1, zero x and
    // y).
    std::string which_text;
    int16_t which_x = 0, which_y = 0;

    // The order of the writes is the wire format; decode reads the same members in the same order,
    // so moving a line in one without the other breaks every round trip.
    void encode(Writer& w) const {
        w.boolean(flag);
        w.u8(a);
        w.i8(b);
        w.u16(c);
        w.i16(d);
        w.u32(e);
        w.i32(f);
        w.u64(g);
        w.i64(h);
        w.u128(i);
        w.i128(j);
        w.f32(k);
        w.f64(l);
        w.character(ch);
        w.string(text);
        w.byte_string(blob);
        // An absent optional costs one byte; a present u32 costs five, {1, 1, 0, 0, 0} for the
        // value 1 in ByteLayouts.
        w.tag(maybe.has_value());
        if (maybe) w.u32(*maybe);
        // The count is eight bytes (a 360-float scan grows from 1440 to 1448 bytes with it),
        // followed by the elements with no separator.
        w.count(seq.size());
        for (float v : seq) w.f32(v);
        // std::map iterates in key order, so the entries go out sorted: in highs the empty key
        // precedes "gain".
        w.count(table.size());
        for (const auto& [key, value] : table) {
            w.string(key);
            w.i32(value);
        }
        for (float v : fixed) w.f32(v);
        // The index is four bytes; index 0 carries no payload, 1 a string, 2 two i16 values.
        w.variant(which);
        if (which == 1) w.string(which_text);
        if (which == 2) {
            w.i16(which_x);
            w.i16(which_y);
        }
    }

    // After the first error every later read gives zero or empty, so decode always returns a
    // Sample, built partly from zeros; the caller must check r.ok() before trusting it.
    static Sample decode(Reader& r) {
        Sample s;
        s.flag = r.boolean();
        s.a = r.u8();
        s.b = r.i8();
        s.c = r.u16();
        s.d = r.i16();
        s.e = r.u32();
        s.f = r.i32();
        s.g = r.u64();
        s.h = r.i64();
        s.i = r.u128();
        s.j = r.i128();
        s.k = r.f32();
        s.l = r.f64();
        s.ch = r.character();
        s.text = r.string();
        s.blob = r.byte_string();
        // A zero tag leaves maybe unset; a tag other than 0 or 1 fails with the enum-tag error of
        // DecodingFailures.
        if (r.tag()) s.maybe = r.u32();
        // count checks n elements of four bytes against what is left and returns 0 on failure, so
        // a forged count of 2^60 reserves nothing; three floats need 12 bytes after the count.
        const uint64_t n = r.count(sizeof(float));
        s.seq.reserve(n);
        for (uint64_t k = 0; k < n; ++k) s.seq.push_back(r.f32());
        // The smallest entry is 12 bytes: an empty key still costs its 8-byte count, plus the
        // 4-byte i32.
        const uint64_t m = r.count(8 + 4);  // an empty key and a value
        // Stopping at the first failure keeps the loop from filling the map with empty keys and
        // zeros; a key repeated in the input keeps its last value through operator[].
        for (uint64_t k = 0; k < m && r.ok(); ++k) {
            std::string key = r.string();
            s.table[key] = r.i32();
        }
        // Reads exactly three f32 values, matching the uncounted fixed array written by encode.
        for (float& v : s.fixed) v = r.f32();
        // Indexes 3 and above fail with the bad-variant error and read as 0, the data-less choice.
        s.which = r.variant(3);
        if (s.which == 1) s.which_text = r.string();
        if (s.which == 2) {
            s.which_x = r.i16();
            s.which_y = r.i16();
        }
        return s;
    }

    bool operator==(const Sample& o) const {
        // Compares by bits because highs.l is NaN, which is never == to itself, and because -0.0f
        // == 0.0f would hide a lost sign in highs.k.
        auto same_bits = [](auto x, auto y) { return std::memcmp(&x, &y, sizeof x) == 0; };
        // fixed is also compared with memcmp for the same bitwise reason.
        return flag == o.flag && a == o.a && b == o.b && c == o.c && d == o.d && e == o.e && f == o.f &&
               g == o.g && h == o.h && i == o.i && j == o.j && same_bits(k, o.k) && same_bits(l, o.l) &&
               ch == o.ch && text == o.text && blob == o.blob && maybe == o.maybe && seq == o.seq &&
               table == o.table && std::memcmp(fixed, o.fixed, sizeof fixed) == 0 && which == o.which &&
               which_text == o.which_text && which_x == o.which_x && which_y == o.which_y;
    }
};

// Three samples cover each kind at its low end, its high end and the string-carrying variant; each
// must decode from its own bytes to an equal Sample with no byte left over.
TEST(Compact, RoundTripOfEveryKind) {
    Sample lows;  // zero values, empty containers, absent optional, data-less variant
    Sample highs;
    highs.flag = true;
    highs.a = 255;
    highs.b = -128;
    highs.c = 65535;
    highs.d = -32768;
    highs.e = 0xFFFFFFFFu;
    highs.f = std::numeric_limits<int32_t>::min();
    highs.g = std::numeric_limits<uint64_t>::max();
    highs.h = std::numeric_limits<int64_t>::min();
    highs.i = ~uint128{0};
    highs.j = -(int128{1} << 100);
    // Negative zero equals zero under ==, so only same_bits shows whether the sign bit survived.
    highs.k = -0.0f;
    highs.l = std::numeric_limits<double>::quiet_NaN();
    // A code point outside the Basic Multilingual Plane, four bytes in UTF-8.
    highs.ch = U'\U0001F600';
    highs.text = "caf\u00e9 \u2014 \U0001F600";
    highs.blob = {0, 0xFF, 0x80, 7};
    // A present zero must stay distinct from the absent optional of lows.
    highs.maybe = 0;
    highs.seq = {1.5f, -2.25f, std::numeric_limits<float>::infinity()};
    // The empty key checks that a zero-length string is a valid key and is written as just its
    // eight count bytes.
    highs.table = {{"", -1}, {"gain", 7}};
    highs.fixed[0] = 1;
    highs.fixed[2] = -3;
    highs.which = 2;
    highs.which_x = -5;
    highs.which_y = 9;
    // Starts from the defaults and sets which to 1, so the string payload is the only payload that
    // round-trips here, next to a two-byte character.
    Sample with_text = lows;
    with_text.which = 1;
    with_text.which_text = "x";
    with_text.ch = U'\u00e9';

    for (const Sample* s : {&lows, &highs, &with_text}) {
        const Bytes bytes = encode([&](Writer& w) { s->encode(w); });
        Reader r(bytes);
        const Sample back = Sample::decode(r);
        ASSERT_TRUE(r.ok()) << r.error()->text;
        // Zero bytes left means decode consumed exactly what encode wrote, no more and no fewer.
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_TRUE(back == *s);
    }
}

// A counting writer measures an encoding, a span writer writes it in place:
// the same bytes as a growable buffer, and a span too small takes none past
// its end but still counts them.
TEST(Compact, WritersMeasureAndWriteInPlace) {
    Sample s;
    s.text = "caf\u00e9";
    s.blob = {1, 2, 3};
    s.seq = {1.5f, -2.25f};
    const Bytes grown = encode([&](Writer& w) { s.encode(w); });
    // The counter writer stores nothing and only adds up lengths; its total must equal the size of
    // the real encoding.
    Writer counter = Writer::counter();
    s.encode(counter);
    EXPECT_EQ(counter.written(), grown.size());

    // The buffer is four bytes longer than the span handed to the writer and filled with 0xEE, so
    // an unchanged byte just past the span shows that nothing was written beyond it.
    Bytes fixed(grown.size() + 4, 0xEE);
    Writer in_place(std::span<uint8_t>(fixed.data(), grown.size()));
    s.encode(in_place);
    EXPECT_EQ(in_place.written(), grown.size());
    EXPECT_TRUE(std::equal(grown.begin(), grown.end(), fixed.begin()));
    EXPECT_EQ(fixed[grown.size()], 0xEE);

    Bytes small(10, 0xEE);
    // An 8-byte span for an encoding longer than that: written() still reports the full length,
    // which lets a caller learn the size it needs, and byte 8 keeps its 0xEE.
    Writer cut(std::span<uint8_t>(small.data(), 8));
    s.encode(cut);
    EXPECT_EQ(cut.written(), grown.size());
    EXPECT_EQ(small[8], 0xEE);

    const float values[] = {1.5f, -2.25f, 3.0f};
    // A block of floats written in one call must give the same bytes as the same floats written
    // one by one.
    const Bytes block = encode([&](Writer& w) { w.array_raw(std::span<const float>(values)); });
    const Bytes one_by_one = encode([&](Writer& w) {
        for (float f : values) w.f32(f);
    });
    EXPECT_EQ(block, one_by_one);
}

// Byte and number blocks are read in one copy into the caller's vector, the
// count checked against what is left.
TEST(Compact, BlocksAreReadIntoVectors) {
    // Three plain bytes, then eight bytes the test expects to read as the floats 1.5 and -1.0,
    // leaving nothing.
    const Bytes bytes = {1, 2, 3, 0, 0, 0xC0, 0x3F, 0, 0, 0x80, 0xBF};
    Reader r(bytes);
    std::vector<uint8_t> head;
    r.bytes_into(head, 3);
    EXPECT_EQ(head, (std::vector<uint8_t>{1, 2, 3}));
    std::vector<float> floats;
    r.array_into(floats, 2);
    EXPECT_EQ(floats, (std::vector<float>{1.5f, -1.0f}));
    EXPECT_TRUE(r.ok());
    std::vector<int8_t> more = {9};
    // With no bytes left, a one-element read fails and also clears the vector, so the 9 it held is
    // gone rather than kept beside a failure.
    r.array_into(more, 1);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(more.empty());
}

TEST(Compact, CharsEncodeAsTheirUtf8Bytes) {
    const struct {
        char32_t c;
        Bytes bytes;
    } cases[] = {
        {U'a', {0x61}},
        {U'\u00e9', {0xC3, 0xA9}},
        {U'\u20ac', {0xE2, 0x82, 0xAC}},
        {U'\U0001F600', {0xF0, 0x9F, 0x98, 0x80}},
        {U'\U0010FFFF', {0xF4, 0x8F, 0xBF, 0xBF}},
        {char32_t{0xD800}, {0xEF, 0xBF, 0xBD}},  // not a scalar: written as U+FFFD
    };
    for (const auto& c : cases) {
        // Each character is written as its UTF-8 bytes with no length prefix; 0xD800 is not a
        // scalar value and goes out as U+FFFD, so it reads back as 0xFFFD.
        const Bytes bytes = encode([&](Writer& w) { w.character(c.c); });
        EXPECT_EQ(bytes, c.bytes) << static_cast<uint32_t>(c.c);
        Reader r(bytes);
        const char32_t back = r.character();
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(back, c.c == 0xD800 ? char32_t{0xFFFD} : c.c);
    }
}

// Each row pairs the bytes a write gives with the bytes the format requires: little-endian
// integers, two's complement for signed ones, eight-byte counts before strings, one tag byte for
// options, and four-byte variant indexes.
TEST(Compact, ByteLayouts) {
    const struct {
        const char* what;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"string abc", encode([](Writer& w) { w.string("abc"); }), {3, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63}},
        {"absent optional u32", encode([](Writer& w) { w.tag(false); }), {0}},
        {"present optional u32", encode([](Writer& w) {
             w.tag(true);
             w.u32(1);
         }),
         {1, 1, 0, 0, 0}},
        {"variant 3 with string x", encode([](Writer& w) {
             w.variant(3);
             w.string("x");
         }),
         {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x78}},
        {"bools", encode([](Writer& w) {
             w.boolean(false);
             w.boolean(true);
         }),
         {0, 1}},
        {"u32 little-endian", encode([](Writer& w) { w.u32(0x01020304); }), {4, 3, 2, 1}},
        {"i16 two's complement", encode([](Writer& w) { w.i16(-2); }), {0xFE, 0xFF}},
        {"u128", encode([](Writer& w) { w.u128((uint128{1} << 64) | 2); }),
         {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"i128 -1", encode([](Writer& w) { w.i128(-1); }), Bytes(16, 0xFF)},
        {"f64 1.0", encode([](Writer& w) { w.f64(1.0); }), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"f32 -2.0", encode([](Writer& w) { w.f32(-2.0f); }), {0, 0, 0, 0xC0}},
        {"byte string", encode([](Writer& w) { w.byte_string(Bytes{9, 8}); }), {2, 0, 0, 0, 0, 0, 0, 0, 9, 8}},
        {"empty string", encode([](Writer& w) { w.string(""); }), Bytes(8, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // 360 floats at four bytes each are 1440 bytes; the counted form adds the eight count bytes,
    // 1448.
    const std::vector<float> scan(360, 0.5f);
    EXPECT_EQ(encode([&](Writer& w) {
                  for (float v : scan) w.f32(v);
              }).size(),
              1440u);
    EXPECT_EQ(encode([&](Writer& w) {
                  w.count(scan.size());
                  for (float v : scan) w.f32(v);
              }).size(),
              1448u);
}

// A reader stops after what is asked for: the two trailing bytes are neither an error nor
// consumed.
TEST(Compact, ExtraBytesAreIgnored) {
    const Bytes bytes = {1, 0xAA, 0xBB};
    Reader r(bytes);
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 2u);
}

// One malformed input: a label, the bytes, the read that must fail on them, and the exact error
// text expected.
struct Failure {
    const char* what;
    Bytes input;
    std::function<void(Reader&)> read;
    std::string text;
};

// Builds a count through the Writer and appends rest unchanged, so the count can claim more bytes
// than follow.
Bytes count_prefix(uint64_t n, Bytes rest = {}) {
    Bytes out = encode([&](Writer& w) { w.count(n); });
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Reads that run out of bytes, including counts too large for the rest of the input, all fail with
// the same early-end text.
TEST(Compact, DecodingFailures) {
    const std::string early = "io error: failed to fill whole buffer";
    const std::vector<Failure> cases = {
        {"u32 from 3 bytes", {1, 2, 3}, [](Reader& r) { (void)r.u32(); }, early},
        {"bool from nothing", {}, [](Reader& r) { (void)r.boolean(); }, early},
        {"u128 from 15 bytes", Bytes(15, 0), [](Reader& r) { (void)r.u128(); }, early},
        {"bool byte 2", {2}, [](Reader& r) { (void)r.boolean(); },
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"bool byte 255", {255}, [](Reader& r) { (void)r.boolean(); },
         "invalid u8 while decoding bool, expected 0 or 1, found 255"},
        {"optional tag 2", {2, 0, 0, 0, 0}, [](Reader& r) { (void)r.tag(); }, "tag for enum is not valid, found 2"},
        {"variant 7 of 5", {7, 0, 0, 0}, [](Reader& r) { (void)r.variant(5); },
         "invalid value: integer `7`, expected variant index 0 <= i < 5"},
        {"variant 5 of 5", {5, 0, 0, 0}, [](Reader& r) { (void)r.variant(5); },
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"string with a stray byte", count_prefix(4, text_bytes("abc\xff")), [](Reader& r) { (void)r.string(); },
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 3"},
        {"string with a broken sequence", count_prefix(5, text_bytes("ab\xe2\x82(")),
         [](Reader& r) { (void)r.string(); },
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
        {"string ending inside a sequence", count_prefix(5, text_bytes("abc\xe2\x82")),
         [](Reader& r) { (void)r.string(); }, "string is not valid utf8: incomplete utf-8 byte sequence from index 3"},
        {"string with a surrogate", count_prefix(3, text_bytes("\xed\xa0\x80")), [](Reader& r) { (void)r.string(); },
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"string shorter than its count", count_prefix(4, text_bytes("abc")), [](Reader& r) { (void)r.string(); },
         early},
        {"string count 2^60", count_prefix(uint64_t{1} << 60, text_bytes("abc")),
         [](Reader& r) { (void)r.string(); }, early},
        {"string count 2^64-1", count_prefix(~uint64_t{0}), [](Reader& r) { (void)r.string(); }, early},
        {"byte string count 2^60", count_prefix(uint64_t{1} << 60, {1, 2, 3}),
         [](Reader& r) { (void)r.byte_string(); }, early},
        {"sequence count 2^60", count_prefix(uint64_t{1} << 60, Bytes(64, 0)),
         [](Reader& r) { (void)r.count(sizeof(double)); }, early},
        {"sequence one element short", count_prefix(3, Bytes(11, 0)), [](Reader& r) { (void)r.count(4); }, early},
        {"count cut short", {1, 0, 0}, [](Reader& r) { (void)r.count(1); }, early},
        {"char lead byte 0xFF", {0xFF}, [](Reader& r) { (void)r.character(); }, "char is not valid"},
        {"char continuation byte first", {0x80}, [](Reader& r) { (void)r.character(); }, "char is not valid"},
        {"char overlong", {0xC0, 0x80}, [](Reader& r) { (void)r.character(); }, "char is not valid"},
        {"char bad continuation", {0xC3, 0x28}, [](Reader& r) { (void)r.character(); }, "char is not valid"},
        {"char surrogate", {0xED, 0xA0, 0x80}, [](Reader& r) { (void)r.character(); }, "char is not valid"},
        {"char above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, [](Reader& r) { (void)r.character(); },
         "char is not valid"},
        {"char cut short", {0xE2, 0x82}, [](Reader& r) { (void)r.character(); }, early},
    };
    // Besides failing with the given text, each read must leave zero bytes: after a failure the
    // reader gives up the rest of its input, for example the three bytes of "u32 from 3 bytes".
    for (const auto& c : cases) {
        Reader r(c.input);
        c.read(r);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error()->text, c.text) << c.what;
        EXPECT_EQ(r.remaining(), 0u) << c.what;
    }
}

// A count is accepted when count times the given element size fits in what is left.
TEST(Compact, CountsAreCheckedAgainstTheRemainingBytes) {
    // Exactly enough bytes: accepted; the check uses the smallest element size.
    const Bytes three_u32 = count_prefix(3, Bytes(12, 0));
    Reader fits(three_u32);
    // Twelve bytes follow the count, exactly three elements of four bytes, so 3 is returned and
    // the reader stays ok.
    EXPECT_EQ(fits.count(4), 3u);
    EXPECT_TRUE(fits.ok());

    // A count of 2^60 fails before anything is reserved, and returns 0.
    const Bytes huge = count_prefix(uint64_t{1} << 60, Bytes(8, 0));
    Reader r(huge);
    // With 2^60 elements of one byte against eight bytes, the count fails and returns 0, and
    // string and byte_string give empty results on the same input with the early-end text.
    EXPECT_EQ(r.count(1), 0u);
    EXPECT_FALSE(r.ok());
    Reader strings(huge);
    EXPECT_TRUE(strings.string().empty());
    Reader blobs(huge);
    EXPECT_TRUE(blobs.byte_string().empty());
    EXPECT_EQ(blobs.error()->text, early_end_text());
}

TEST(Compact, FirstErrorSticksAndLaterReadsGiveZero) {
    // A bool byte of 2 fails first; the eight 0xFF bytes after it would make a valid u64 but must
    // read as 0.
    const Bytes bytes = {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Reader r(bytes);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_EQ(r.string(), "");
    EXPECT_FALSE(r.tag());
    EXPECT_EQ(r.character(), 0u);
    float f = 1;
    // A raw read after the failure writes zeros into its destination, so f turns from 1 to 0.
    r.bytes_raw(&f, sizeof f);
    EXPECT_EQ(f, 0.0f);
    // The error kept is the first, the bad bool, not any error from the later reads.
    EXPECT_EQ(r.error()->text, bad_bool_text(2));
}

// check_utf8 reports whether the text is valid, the length of its longest valid prefix, and the
// length of the first bad sequence; error_len is nullopt when the text ends inside a sequence that
// could still be completed.
TEST(Compact, Utf8Check) {
    const struct {
        std::string_view input;
        bool valid;
        size_t valid_up_to;
        std::optional<size_t> error_len;
    } cases[] = {
        {"", true, 0, std::nullopt},
        {"abc", true, 3, std::nullopt},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, 10, std::nullopt},
        {"\x80", false, 0, 1},
        {"\xc0\x80", false, 0, 1},
        {"\xc1\xbf", false, 0, 1},
        {"\xf5\x80\x80\x80", false, 0, 1},
        {"\xe0\x80\x80", false, 0, 1},          // overlong three-byte form
        {"\xed\xa0\x80", false, 0, 1},          // surrogate
        {"\xf0\x80\x80\x80", false, 0, 1},      // overlong four-byte form
        {"\xf4\x90\x80\x80", false, 0, 1},      // above U+10FFFF
        {"\xe2\x28\xa1", false, 0, 1},
        {"\xe2\x82\x28", false, 0, 2},
        {"a\xf0\x9f\x98\x41", false, 1, 3},
        {"ab\xf0\x9f\x98", false, 2, std::nullopt},
        {"ab\xc3", false, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        // For "a" followed by a four-byte lead, two continuation bytes and an ASCII byte, the
        // valid prefix is 1 byte and the bad sequence is 3 bytes long, since the fourth byte ends
        // it.
        const Utf8Check got = check_utf8(c.input);
        EXPECT_EQ(got.valid, c.valid) << c.input;
        EXPECT_EQ(got.valid_up_to, c.valid_up_to) << c.input;
        EXPECT_EQ(got.error_len, c.error_len) << c.input;
    }
}

}  // namespace
}  // namespace tavik::compact
