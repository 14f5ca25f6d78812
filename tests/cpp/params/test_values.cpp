// Parameter values in text: compact JSON, the typing of YAML scalars, the
// YAML writer's round trip, and the reader's limits on hostile documents.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "params/json_value.hpp"
#include "params/yaml_read.hpp"
#include "params/yaml_scalar.hpp"
#include "params/yaml_write.hpp"

namespace tavik {
namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal in form and value all the way down, a NaN the same as a NaN and a
// zero only the same as a zero of its sign.
bool same(const JsonValue& a, const JsonValue& b) {
    // Differing types never match, even when the numbers are equal, so Unsigned 1 and Double 1.0
    // are not the same.
    if (a.type() != b.type()) return false;
    // b.as_double() is dereferenced unchecked; the type test above guarantees that b is a Double
    // too.
    if (const double* x = a.as_double()) {
        const double y = *b.as_double();
        // NaN is unequal to itself under ==, so two NaNs are matched explicitly, and a NaN never
        // matches any number.
        if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
        // signbit separates 0.0 from -0.0, which == treats as equal, so a round trip must keep the
        // sign of a zero.
        return *x == y && std::signbit(*x) == std::signbit(y);
    }
    // Arrays are compared element by element through same(), so nested NaNs and signed zeros
    // follow the rules above.
    if (const auto* x = a.as_array()) {
        const auto& y = *b.as_array();
        if (x->size() != y.size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], y[i])) return false;
        return true;
    }
    if (const auto* x = a.as_object()) {
        const auto& y = *b.as_object();
        if (x->size() != y.size()) return false;
        // Both objects are walked in their iteration order, so equal objects must list their keys
        // in the same order. The size check above keeps j in range.
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    // Null, booleans, integers and strings fall back to ordinary equality.
    return a == b;
}

// Non-negative literals such as 5 and 0 are stored as Unsigned, only an explicit int64_t as
// Signed, and 1.0 as Double. An integer and a double of the same value compare unequal.
TEST(JsonValue, NumbersKeepTheirForm) {
    EXPECT_EQ(JsonValue(5).type(), JsonValue::Type::Unsigned);
    EXPECT_EQ(JsonValue(int64_t{-5}).type(), JsonValue::Type::Signed);
    EXPECT_EQ(JsonValue(0).type(), JsonValue::Type::Unsigned);
    EXPECT_EQ(JsonValue(1.0).type(), JsonValue::Type::Double);
    EXPECT_NE(JsonValue(1), JsonValue(1.0));
    // The infinities and NaN are kept as they are.
    EXPECT_TRUE(same(JsonValue(kNaN), JsonValue(std::nan(""))));
    EXPECT_EQ(JsonValue(kNaN).type(), JsonValue::Type::Double);
    EXPECT_EQ(*JsonValue(-kInf).as_double(), -kInf);
    EXPECT_EQ(*JsonValue(-kInf).numeric_view(), -kInf);
    // numeric_view converts to double: 18446744073709551615 rounds to 18446744073709551616.0
    // (2^64), the nearest double.
    EXPECT_EQ(JsonValue(std::numeric_limits<uint64_t>::max()).numeric_view(), 18446744073709551616.0);
}

// A value and the exact text to_compact_json must give for it.
struct JsonCase {
    JsonValue value;
    std::string text;
};
class CompactJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(CompactJson, Text) { EXPECT_EQ(to_compact_json(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Values, CompactJson,
    ::testing::Values(JsonCase{JsonValue(), "null"}, JsonCase{JsonValue(true), "true"},
                      JsonCase{JsonValue(false), "false"}, JsonCase{JsonValue(42), "42"},
                      JsonCase{JsonValue(int64_t{-7}), "-7"}, JsonCase{JsonValue(1.0), "1.0"},
                      JsonCase{JsonValue(0.05), "0.05"}, JsonCase{JsonValue(2.5), "2.5"},
                      JsonCase{JsonValue(1e16), "1e16"}, JsonCase{JsonValue("fast"), "\"fast\""},
                      JsonCase{JsonValue("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\""},
                      JsonCase{JsonValue(Array{1, 2}), "[1,2]"}, JsonCase{JsonValue(kInf), "Infinity"},
                      JsonCase{JsonValue(-kInf), "-Infinity"}, JsonCase{JsonValue(kNaN), "NaN"},
                      JsonCase{JsonValue(Object{{"a", Array{kNaN, -kInf}}}), "{\"a\":[NaN,-Infinity]}"},
                      JsonCase{JsonValue(Object{{"b", 2}, {"a", Array{}}}), "{\"a\":[],\"b\":2}"}));

struct ScalarCase {
    std::string text;
    JsonValue value;
};
class PlainScalar : public ::testing::TestWithParam<ScalarCase> {};

// Compared with same() rather than ==, so cases expecting NaN can pass.
TEST_P(PlainScalar, ResolvesByCoreSchema) { EXPECT_TRUE(same(resolve_plain_scalar(GetParam().text), GetParam().value)); }

// Empty, ~ and null in the listed casings give null; True/False casings give booleans, but "yes"
// stays text. "+7" and "-0" give Unsigned, and only values below zero give Signed. 0x and 0o
// prefixes give integers up to uint64 max, while 2^64 becomes a double. Floats accept a leading or
// trailing dot and exponents, and 1e999 overflows to infinity. .inf and .nan are accepted only in
// the casings shown; ".iNf", "-.nan", "inf", "1_000" and "0xZZ" stay text.
INSTANTIATE_TEST_SUITE_P(
    CoreSchema, PlainScalar,
    ::testing::Values(ScalarCase{"", JsonValue()}, ScalarCase{"~", JsonValue()}, ScalarCase{"null", JsonValue()},
                      ScalarCase{"NULL", JsonValue()}, ScalarCase{"true", JsonValue(true)},
                      ScalarCase{"False", JsonValue(false)}, ScalarCase{"yes", JsonValue("yes")},
                      ScalarCase{"7", JsonValue(7)}, ScalarCase{"+7", JsonValue(7)}, ScalarCase{"-0", JsonValue(0)},
                      ScalarCase{"-12", JsonValue(int64_t{-12})}, ScalarCase{"0x1F", JsonValue(31)},
                      ScalarCase{"0o17", JsonValue(15)},
                      ScalarCase{"18446744073709551615", JsonValue(std::numeric_limits<uint64_t>::max())},
                      ScalarCase{"18446744073709551616", JsonValue(18446744073709551616.0)},
                      ScalarCase{"-9223372036854775808", JsonValue(std::numeric_limits<int64_t>::min())},
                      ScalarCase{"1.0", JsonValue(1.0)}, ScalarCase{".5", JsonValue(0.5)},
                      ScalarCase{"5.", JsonValue(5.0)}, ScalarCase{"1e3", JsonValue(1000.0)},
                      ScalarCase{"-1.5E-2", JsonValue(-0.015)}, ScalarCase{"1e999", JsonValue(kInf)},
                      ScalarCase{"-1e999", JsonValue(-kInf)}, ScalarCase{".inf", JsonValue(kInf)},
                      ScalarCase{"+.INF", JsonValue(kInf)}, ScalarCase{"-.Inf", JsonValue(-kInf)},
                      ScalarCase{".NaN", JsonValue(kNaN)}, ScalarCase{".nan", JsonValue(kNaN)},
                      ScalarCase{"-.nan", JsonValue("-.nan")}, ScalarCase{".iNf", JsonValue(".iNf")},
                      ScalarCase{"inf", JsonValue("inf")},
                      ScalarCase{"1_000", JsonValue("1_000")}, ScalarCase{"0xZZ", JsonValue("0xZZ")},
                      ScalarCase{"-", JsonValue("-")}, ScalarCase{"fast", JsonValue("fast")}));

// yaml_double_text must give text that resolve_plain_scalar reads back as a Double. 1.0 keeps ".0"
// so it is not read as an integer, 1e16 gains a fraction as "1.0e+16", and non-finite values use
// .inf, -.inf and .nan.
TEST(YamlDoubleText, AlwaysReadsBackAsTheSameDouble) {
    EXPECT_EQ(yaml_double_text(1.0), "1.0");
    EXPECT_EQ(yaml_double_text(0.05), "0.05");
    EXPECT_EQ(yaml_double_text(1e16), "1.0e+16");
    EXPECT_EQ(yaml_double_text(1.5e-7), "1.5e-7");
    EXPECT_EQ(yaml_double_text(kInf), ".inf");
    EXPECT_EQ(yaml_double_text(-kInf), "-.inf");
    EXPECT_EQ(yaml_double_text(kNaN), ".nan");
    // The loop covers -0.0 for its sign, 5e-324 (the smallest subnormal), 1e300, and a literal
    // just past 2^53 that the double must round.
    for (double d : {1.0, -0.0, 0.1, 1e300, 5e-324, 123456789.125, -2.5e-5, 9007199254740993.0, kInf, -kInf, kNaN}) {
        const JsonValue back = resolve_plain_scalar(yaml_double_text(d));
        // Fails if the text resolved to anything but a double, such as an integer.
        ASSERT_NE(back.as_double(), nullptr) << d;
        EXPECT_TRUE(same(back, JsonValue(d))) << d;
    }
}

// Every value survives writing and reading back, with its type.
class YamlRoundTrip : public ::testing::TestWithParam<JsonValue> {};

// The value is stored under "k", written, and read back. Exactly one entry must return, matching
// by same(), so the type must survive too.
TEST_P(YamlRoundTrip, SameValueAndType) {
    const ParamMap params{{"k", GetParam()}};
    auto text = render_yaml_params(params);
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = parse_yaml_params(*text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << *text;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_TRUE(same(back->at("k"), GetParam())) << *text;
}

// The strings look like numbers, booleans, nulls, special floats, YAML indicators, anchors,
// aliases, tags and comments, so the writer must quote them to keep them text. Also covered:
// blanks, control bytes, UTF-8, empty containers, and nested containers holding NaN and
// infinities.
INSTANTIATE_TEST_SUITE_P(
    Values, YamlRoundTrip,
    ::testing::Values(JsonValue(), JsonValue(true), JsonValue(false), JsonValue(0), JsonValue(30),
                      JsonValue(std::numeric_limits<uint64_t>::max()), JsonValue(std::numeric_limits<int64_t>::min()),
                      JsonValue(1.0), JsonValue(-0.0), JsonValue(0.05), JsonValue(1e16), JsonValue(1e-300),
                      JsonValue(kInf), JsonValue(-kInf), JsonValue(kNaN), JsonValue(Array{kNaN, Array{-kInf}}),
                      JsonValue(Object{{"limit", kInf}}), JsonValue(".nan"), JsonValue("-.inf"),
                      JsonValue(""), JsonValue("fast"), JsonValue("1"), JsonValue("1.0"), JsonValue("-3"),
                      JsonValue("1e3"), JsonValue(".5"), JsonValue("0x10"), JsonValue("true"), JsonValue("False"),
                      JsonValue("null"), JsonValue("~"), JsonValue("yes"), JsonValue("off"), JsonValue(".inf"),
                      JsonValue("1_000"), JsonValue("a: b"), JsonValue("- x"), JsonValue("#not a comment"),
                      JsonValue(" padded "), JsonValue("line\nbreak"), JsonValue("tab\tand\x01"),
                      JsonValue("quote \" and 'single'"), JsonValue("caf\xc3\xa9 \xe2\x9c\x93"), JsonValue("[x]"),
                      JsonValue("&anchor"), JsonValue("*alias"), JsonValue("!tag"), JsonValue("%x"),
                      JsonValue(Array{}), JsonValue(Object{}), JsonValue(Array{1, 2.5, "x", JsonValue(), Array{true}}),
                      JsonValue(Object{{"a", Array{1, JsonValue(1.0)}}, {"1", "one"}, {"true", Object{{"n", -1}}}})));

// Output is block style with names in sorted order, whatever order they were given. List items are
// indented two spaces under "- ", the double keeps ".0", and plain words stay unquoted.
TEST(YamlWrite, BlockLayoutInNameOrder) {
    const ParamMap params{{"pid_kp", 1.0}, {"camera_fps", 30}, {"mode", "fast"}, {"ids", Array{1, 2}}};
    auto text = render_yaml_params(params);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "camera_fps: 30\nids:\n  - 1\n  - 2\nmode: fast\npid_kp: 1.0\n");
}

// Unquoted, the names "123", "true" and "" would not read back as text names, so the writer must
// quote them. The whole map is compared with ==.
TEST(YamlWrite, NamesThatLookLikeOtherTypesAreQuoted) {
    const ParamMap params{{"123", 1}, {"true", 2}, {"", 3}};
    auto text = render_yaml_params(params);
    ASSERT_TRUE(text.ok());
    auto back = parse_yaml_params(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, params) << *text;
}

// Texts that a careless writer turns into another document, another value or
// another character, each saved as a name and as a value.
class YamlTextRoundTrip : public ::testing::TestWithParam<std::string> {};

// Each text is used as a top-level name and value, and again as a key and list element inside an
// object inside a list. This exercises quoting at several depths.
TEST_P(YamlTextRoundTrip, AsNameAndAsValue) {
    const ParamMap params{{GetParam(), GetParam()}, {"nested", Array{Object{{GetParam(), Array{GetParam()}}}}}};
    auto text = render_yaml_params(params);
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = parse_yaml_params(*text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, params) << *text;
}

using namespace std::string_literals;

// Covered: document markers, indicators, comment starts, the merge key "<<", YAML 1.1 words such
// as "y" and "ON", and leading or trailing blanks. Also covered: an embedded NUL (kept by the s
// suffix), DEL, noncharacters, Unicode breaks and marks, 1500-character texts, and integer-like
// texts beyond 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Texts, YamlTextRoundTrip,
    ::testing::Values("--- x"s, "... x"s, "---"s, "..."s, "--- "s, "---\tx"s, "- x"s, "? x"s, ": x"s, "# x"s,
                      "x #y"s, "key:"s, "a: b"s, "<<"s, "="s, "y"s, "ON"s, "trail "s, " lead"s, "\t"s, "nul\0in"s,
                      "\x7f"s, "\"'\\"s, "%YAML 1.2"s, "@x"s, "`x"s, "|x"s, ">x"s,
                      // U+FFFE, U+FFFF, U+10FFFF, U+FDD0 (noncharacters), after a blank and alone
                      " \xef\xbf\xbe"s, "\xef\xbf\xbf"s, "\xf4\x8f\xbf\xbf"s, "\xef\xb7\x90 x"s,
                      "a\nb\xef\xbf\xbe"s,
                      // U+0085, U+00A0, U+2028, U+2029, U+FEFF, U+202E: breaks, blanks, marks
                      "\xc2\x85"s, "\xc2\xa0lead"s, "\xe2\x80\xa8"s, "x\xe2\x80\xa9"s, "\xef\xbb\xbfx"s,
                      "\xe2\x80\xaex"s, "caf\xc3\xa9"s, "\xce\xa3\xcf\x82"s, "\xf0\x9f\xa4\x96 bot"s,
                      std::string(1500, 'k'), std::string(1500, ':'),
                      // texts that read as integers beyond 64 bits, which the reader refuses unquoted
                      "18446744073709551616"s, "-9223372036854775809"s, "0x10000000000000000"s,
                      "0o2000000000000000000000"s));

// Invalid UTF-8 in a value (a lone 0xff byte) or in a name (an overlong two-byte sequence) makes
// the writer fail with this exact message instead of producing text.
TEST(YamlWrite, RefusesTextThatIsNotUtf8) {
    for (const ParamMap& params : {ParamMap{{"k", "bad \xff"}}, ParamMap{{"bad \xc0\x80", 1}}}) {
        auto text = render_yaml_params(params);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), "a text is not valid UTF-8");
    }
}

// A value of `levels` nested lists.
JsonValue nested_lists(size_t levels) {
    // Starts from one empty list, and each pass wraps it once more, giving `levels` lists in all.
    // Levels 0 and 1 both give a single empty list.
    JsonValue v = Array{};
    for (size_t i = 1; i < levels; ++i) {
        Array outer;
        outer.push_back(std::move(v));
        v = JsonValue(std::move(outer));
    }
    return v;
}

// nesting_depth counts containers: 0 for a scalar and 2 for an object holding a list. A value
// exactly kMaxParamNesting deep passes both writer and reader. One level more is refused by both,
// with a message naming 128.
TEST(NestingLimit, CountedOneWayByValueWriterAndReader) {
    EXPECT_EQ(nesting_depth(JsonValue(1)), 0u);
    EXPECT_EQ(nesting_depth(JsonValue(Object{{"a", Array{1}}})), 2u);
    EXPECT_EQ(nesting_depth(nested_lists(kMaxParamNesting)), kMaxParamNesting);
    EXPECT_GT(nesting_depth(nested_lists(5000)), kMaxParamNesting);  // walks no further than needed

    const ParamMap at_limit{{"k", nested_lists(kMaxParamNesting)}};
    auto text = render_yaml_params(at_limit);
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = parse_yaml_params(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, at_limit);

    auto deeper = render_yaml_params(ParamMap{{"k", nested_lists(kMaxParamNesting + 1)}});
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error(), "value nests deeper than 128 levels");
    // The writer will not produce text past the limit, so the reader is tested on hand-built flow
    // text 129 brackets deep.
    const std::string flow = "k: " + std::string(kMaxParamNesting + 1, '[') + std::string(kMaxParamNesting + 1, ']');
    auto refused = parse_yaml_params(flow);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("collections nest deeper than 128 levels"), std::string::npos) << refused.error();
}

// "b" is 64 lists deep, and "c" wraps the alias *b in 64 more brackets, for exactly 128, which is
// accepted. With 65 brackets the total is 129, which is refused, so an alias adds its target's
// full depth where it is used.
TEST(NestingLimit, AliasesCountTheDepthTheyAdd) {
    const std::string inner = std::string(64, '[') + std::string(64, ']');
    const std::string fits = "b: &b " + inner + "\nc: " + std::string(64, '[') + "*b" + std::string(64, ']') + "\n";
    const std::string over = "b: &b " + inner + "\nc: " + std::string(65, '[') + "*b" + std::string(65, ']') + "\n";
    auto r = parse_yaml_params(fits);
    ASSERT_TRUE(r.ok()) << r.error();
    // The copy of b expanded inside c keeps its own depth, bringing c to the limit.
    EXPECT_EQ(nesting_depth(r->at("c")), kMaxParamNesting);
    auto refused = parse_yaml_params(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("collections nest deeper than 128 levels"), std::string::npos) << refused.error();
}

struct DocCase {
    std::string text;
    ParamMap expected;
};
class YamlRead : public ::testing::TestWithParam<DocCase> {};

TEST_P(YamlRead, Values) {
    auto r = parse_yaml_params(GetParam().text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, GetParam().expected);
}

// A lone comment, a lone "---" and "{}" each give an empty map. Quoted scalars stay text, an empty
// value is null, and !!str and !!float force the type; a quoted '.inf' stays text. A plain key 5
// becomes the name "5". Aliases copy anchored values and can serve as keys, so "*n : 2" gives key
// "text". Integers at the 64-bit ends are accepted in decimal, hex and octal. Wider ones are
// accepted only as names, quoted, under !!float (rounded) or under !!str.
INSTANTIATE_TEST_SUITE_P(
    Documents, YamlRead,
    ::testing::Values(
        DocCase{"# only a comment\n", {}}, DocCase{"---\n", {}}, DocCase{"{}", {}},
        DocCase{"a: 1\nb: '2'\nc: \"x\"\nd:\ne: !!str 5\nf: !!float 3\n",
                {{"a", 1}, {"b", "2"}, {"c", "x"}, {"d", JsonValue()}, {"e", "5"}, {"f", 3.0}}},
        DocCase{"up: !!float .inf\ndown: [-.inf, '.inf']\n", {{"up", kInf}, {"down", Array{-kInf, ".inf"}}}},
        DocCase{"5: five\n'q': [1, {x: y}]\n", {{"5", "five"}, {"q", Array{1, Object{{"x", "y"}}}}}},
        DocCase{"base: &b {k: 1}\ncopy: *b\nname: &n text\n*n : 2\n",
                {{"base", Object{{"k", 1}}}, {"copy", Object{{"k", 1}}}, {"name", "text"}, {"text", 2}}},
        // Integers at the ends of 64 bits; wider ones as names, quoted, or tagged as floats.
        DocCase{"max: 18446744073709551615\nmin: -9223372036854775808\nhex: 0xFFFFFFFFFFFFFFFF\n"
                "oct: 0o1777777777777777777777\n",
                {{"max", std::numeric_limits<uint64_t>::max()},
                 {"min", std::numeric_limits<int64_t>::min()},
                 {"hex", std::numeric_limits<uint64_t>::max()},
                 {"oct", std::numeric_limits<uint64_t>::max()}}},
        DocCase{"18446744073709551616: 1\n&k 0x10000000000000000: 2\nq: '18446744073709551616'\n"
                "f: !!float 123456789012345678901234567890\ns: !!str 0x10000000000000000\n",
                {{"18446744073709551616", 1}, {"0x10000000000000000", 2}, {"q", "18446744073709551616"},
                 {"f", 1.2345678901234568e29}, {"s", "0x10000000000000000"}}}));

// Each case pairs a document with a fragment that its error text must contain, so surrounding
// detail such as positions may vary.
class YamlRefused : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(YamlRefused, WithClearText) {
    auto r = parse_yaml_params(GetParam().first);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(GetParam().second), std::string::npos) << r.error();
}

// Refused: non-mapping top levels, an unclosed flow sequence, duplicate keys, a second document,
// unknown tags, a bad !!int, a self-containing alias, and non-text keys including a null key.
// Integers beyond 64 bits are refused with a 1-based position (column 6 is where the value starts
// after "big: "), including inside flow collections and under !!int. Through an alias, the
// position is where the alias is used. Long digit runs are cut to 40 characters plus their full
// length.
INSTANTIATE_TEST_SUITE_P(
    Documents, YamlRefused,
    ::testing::Values(std::pair{"- 1\n- 2\n", "the top level is not a mapping"},
                      std::pair{"just text", "the top level is not a mapping"},
                      std::pair{"a: [1, 2\n", "end of sequence flow not found"},
                      std::pair{"a: 1\na: 2\n", "duplicate key 'a'"},
                      std::pair{"a: 1\n---\nb: 2\n", "more than one YAML document"},
                      std::pair{"a: !custom x\n", "unsupported tag '!custom'"},
                      std::pair{"a: !!int x\n", "invalid value 'x' for tag !!int"},
                      std::pair{"a: &r [1, *r]\n", "alias refers to a node that contains it"},
                      std::pair{"? [1]\n: 2\n", "mapping keys must be text"},
                      std::pair{"~: 2\n", "mapping keys must be text"},
                      // Integers beyond 64 bits: no parameter holds them, and a double would lose their digits.
                      std::pair{"big: 123456789012345678901234567890\n",
                                "integer 123456789012345678901234567890 does not fit in 64 bits at line 1, column 6 "
                                "(integers run from -9223372036854775808 to 18446744073709551615; quote it for a "
                                "text, or write it with a fraction for a float)"},
                      std::pair{"a: 18446744073709551616\n", "integer 18446744073709551616 does not fit in 64 bits"},
                      std::pair{"a: +18446744073709551616\n", "integer +18446744073709551616 does not fit"},
                      std::pair{"a: -9223372036854775809\n", "integer -9223372036854775809 does not fit"},
                      std::pair{"a: [1, 0x10000000000000000]\n", "integer 0x10000000000000000 does not fit in 64 "
                                                                   "bits at line 1, column 8"},
                      std::pair{"a: {b: 0o2000000000000000000000}\n", "integer 0o2000000000000000000000 does not"},
                      std::pair{"a: !!int 18446744073709551616\n", "integer 18446744073709551616 does not fit"},
                      std::pair{"&k 18446744073709551616: 1\nb: *k\n",
                                "integer 18446744073709551616 does not fit in 64 bits at line 2, column 4"},
                      std::pair{"a: " + std::string(100, '9') + "\n",
                                "integer " + std::string(40, '9') + "... (100 characters) does not fit"}));

// The classic "billion laughs": nine levels of ten aliases each.
std::string billion_laughs() {
    // lol0 is a string, and each lolN is a list of ten aliases to lol(N-1). The text stays short
    // while lol9 stands for 10^9 strings.
    std::string doc = "lol0: &lol0 \"lol\"\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "lol" + std::to_string(i) + ": &lol" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) doc += (k ? ", *lol" : "*lol") + std::to_string(i - 1);
        doc += "]\n";
    }
    return doc;
}

// Alias expansion past 100000 values must be refused. The five-second bound guards against
// building the whole expansion before refusing.
TEST(YamlLimits, BillionLaughsIsRefusedQuickly) {
    const auto start = std::chrono::steady_clock::now();
    auto r = parse_yaml_params(billion_laughs());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("aliases expand to more than 100000 values"), std::string::npos) << r.error();
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A hundred aliases to a three-element list add 300 values, well under the limit, and all 101
// entries must be present.
TEST(YamlLimits, ModestAliasUseIsAccepted) {
    std::string doc = "base: &b [1, 2, 3]\n";
    // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < 100; ++i) doc += "c" + std::to_string(i) + ": *b\n";
#pragma GCC diagnostic pop
    auto r = parse_yaml_params(doc);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 101u);
}

TEST(YamlLimits, DeepNestingIsRefused) {
    const std::string flow = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    std::string block = "a:\n";
    // Each line is indented two spaces deeper than the one before, opening one more nested
    // mapping, for about 200 levels.
    for (size_t i = 0; i < 200; ++i) block += std::string(2 * i + 2, ' ') + "k:\n";
    for (const auto& doc : {flow, block}) {
        auto r = parse_yaml_params(doc);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("collections nest deeper than 128 levels"), std::string::npos) << r.error();
    }
    // A hundred lists inside the top-level mapping stays within 128 levels, so the limit does not
    // refuse ordinary depth.
    std::string ok = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
    EXPECT_TRUE(parse_yaml_params(ok).ok());
}

}  // namespace
}  // namespace tavik
