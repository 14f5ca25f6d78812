// Limits on the configuration files read whole: how deep a manifest's text
// nests (counted before the TOML reader sees it), and how large a parameter
// file or manifest may be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "params/text_file.hpp"
#include "params/toml_nesting.hpp"
#include "params_fixture.hpp"

namespace tavik {
namespace {

// Reserves the full size once, since the depth tests repeat a piece a million times.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out.append(s.data(), s.size());
    return out;
}

// A text, and where toml_too_deep_at with a limit of 4 should report it (line and column, from 1),
// or nullopt.
struct DepthCase {
    const char* what;
    std::string text;
    std::optional<TomlPosition> too_deep;  // with a limit of 4
};

class TomlDepth : public ::testing::TestWithParam<DepthCase> {};

// The position is compared only when both sides report one.
TEST_P(TomlDepth, CountsNamesArraysAndInlineTablesOnly) {
    const auto got = toml_too_deep_at(GetParam().text, 4);
    ASSERT_EQ(got.has_value(), GetParam().too_deep.has_value()) << GetParam().what;
    if (got) {
        EXPECT_EQ(got->line, GetParam().too_deep->line) << GetParam().what;
        EXPECT_EQ(got->column, GetParam().too_deep->column) << GetParam().what;
    }
}

// Traces: in "a.b.c.d.e = 1", e is the fifth name, at column 9. In "v = {a = {b = 1}}", v, the
// table, a and the table precede b, at column 11. In "v = [[[[[", v and four brackets reach five
// at column 8. A byte-order mark is not counted as a column, a two-byte letter counts as one
// column, and a CRLF ends one line.
INSTANTIATE_TEST_SUITE_P(
    Texts, TomlDepth,
    ::testing::Values(
        DepthCase{"four names", "a.b.c.d = 1\n", std::nullopt},
        DepthCase{"five names", "a.b.c.d.e = 1\n", TomlPosition{1, 9}},
        DepthCase{"blanks and quoted names", "a . \"b.c\" . 'd' . e . f = 1\n", TomlPosition{1, 23}},
        DepthCase{"header and key", "[a.b]\nc.d = 1\n[x]\ny.z.w.v = 1\n", TomlPosition{4, 7}},
        DepthCase{"a header resets the key's base", "[a.b.c]\nd = 1\n[e]\nf.g.h = 1\n", std::nullopt},
        DepthCase{"array of tables", "[[a.b.c]]\n", std::nullopt},
        DepthCase{"array of tables, one more", "[[a.b.c.d]]\n", TomlPosition{1, 9}},
        DepthCase{"arrays", "v = [[[1]]]\n", std::nullopt},
        DepthCase{"arrays over lines with comments", "v = [ # [\n [\n  [ [2] ],\n ],\n]\n", TomlPosition{3, 5}},
        DepthCase{"inline tables count their keys too", "v = {a = {b = 1}}\n", TomlPosition{1, 11}},
        DepthCase{"dotted key in an inline table", "v = {a.b.c = 1}\n", TomlPosition{1, 10}},
        DepthCase{"tables in an array", "v = [{a = 1}, {b = 2}]\n", std::nullopt},
        DepthCase{"dots and brackets in strings and comments",
                  "a = \"x.y.z.w[[{{\" # a.b.c.d.e [[[[\nb = 'p.q.r.s'\nc = \"\"\"\n[[[[[\n\"\"\"\n"
                  "d = '''{{{{{'''\ne = \"\\\"[[[[[\"\n",
                  std::nullopt},
        DepthCase{"numbers and dates", "a = 1.5e3\nb = 1979-05-27T07:32:00.999Z\nc = 1979-05-27 07:32:00\n",
                  std::nullopt},
        DepthCase{"a line after a multi-line string", "s = \"\"\"a\"\"\"\"\nv.w.x.y.z = 1\n", TomlPosition{2, 9}},
        DepthCase{"columns count characters", "\u00e4 = 1\n\u00e4.b.c.d.e = 1\n", TomlPosition{2, 9}},
        DepthCase{"unclosed string", "a = \"open\nb.c.d.e.f = 1\n", TomlPosition{2, 9}},
        DepthCase{"junk ends without a loop", "]]] = = {{ }} ,,, [ \"\n'''\n", std::nullopt},
        DepthCase{"an array never closed", "v = [[[[[", TomlPosition{1, 8}},
        DepthCase{"empty", "", std::nullopt},
        DepthCase{"a byte-order mark before a header", "\xEF\xBB\xBF[a.b.c.d.e]\n", TomlPosition{1, 10}},
        DepthCase{"a byte-order mark before a key", "\xEF\xBB\xBF" "a.b.c.d.e = 1\n", TomlPosition{1, 9}},
        DepthCase{"a byte-order mark before an array of tables", "\xEF\xBB\xBF[[a.b.c.d]]\n", TomlPosition{1, 9}},
        DepthCase{"a byte-order mark alone", "\xEF\xBB\xBF", std::nullopt},
        DepthCase{"CRLF line endings", "[a]\r\nb = 1\r\n[c.d]\r\ne.f.g = 1\r\n", TomlPosition{4, 5}},
        DepthCase{"CRLF inside an array", "v = [\r\n [\r\n  [ [1] ]\r\n ]\r\n]\r\n", TomlPosition{3, 5}},
        DepthCase{"tabs around the dots", "[a\t.\tb]\nc\t.\td . e = 1\n", TomlPosition{2, 9}},
        DepthCase{"quoted names of a header", "[\"a.b\".'c.d']\n\"e\".\"f\" = 1\n", std::nullopt},
        DepthCase{"quoted names of a header, too deep", "[\"a\".'b'.\"c\"]\n'd'.\"e\" = 1\n", TomlPosition{2, 5}},
        // [[a]] then [[a.a]]: a, its table, a, its table.
        DepthCase{"chained arrays of tables", "[[a]]\n[[a.a]]\n", std::nullopt},
        DepthCase{"chained arrays of tables, one more", "[[a]]\n[[a.a]]\nk = 1\n", TomlPosition{3, 1}},
        DepthCase{"a table below an array of tables", "[[a]]\n[a.b]\nk = 1\n", TomlPosition{3, 1}},
        DepthCase{"chained arrays of tables, third", "[[a]]\n[[a.a]]\n[[a.a.a]]\n", TomlPosition{3, 7}}));

// The limit is 256, so the 257th name is the first too deep: z is at column 1 and each ".a" adds
// 2, giving 2·257 − 1 = 513. For the arrays, v counts one, so the 256th "[" after the 4 columns of
// "v = " is reported, at 4 + 256 = 260.
TEST(TomlDepthLimit, AHugeNestingIsFoundWithoutRecursion) {
    const auto keys = toml_too_deep_at(repeat("z", 1) + repeat(".a", 1'000'000) + " = 1\n", 256);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->column, 513u);
    const auto arrays = toml_too_deep_at(repeat("v = ", 1) + repeat("[", 1'000'000), 256);
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(arrays->column, 260u);
}

// ---- the count against the reader ----------------------------------------------------

// How deep the reader's tree goes below its root: one level per table and array.
size_t tree_depth(const toml::node& n) {
    // The root table counts as one level, so callers subtract 1 to get the depth below it.
    size_t below = 0;
    if (const auto* t = n.as_table()) {
        for (const auto& [k, v] : *t) below = std::max(below, tree_depth(v));
        return 1 + below;
    }
    if (const auto* a = n.as_array()) {
        for (const auto& v : *a) below = std::max(below, tree_depth(v));
        return 1 + below;
    }
    return 0;
}

// The smallest limit the pass lets the text through with.
size_t counted_depth(std::string_view text) {
    // Raises the limit from 0 until the pass reports nothing. That is linear in the depth, which
    // the generated documents keep small.
    size_t limit = 0;
    while (toml_too_deep_at(text, limit)) ++limit;
    return limit;
}

// Small documents of every header, key and value form, from few names so
// that headers name each other's tables and arrays of tables.
class DocumentMaker {
public:
    // A fixed seed makes the same documents on every run.
    explicit DocumentMaker(uint64_t seed) : rng_(seed) {}

    // Each document uses one newline style and maybe a byte-order mark. It has 1 to 8 lines:
    // headers, arrays of tables (two cases out of six), a bracket-filled comment, or a key and
    // value.
    std::string document() {
        const std::string nl = pick({"\n", "\r\n"});
        std::string doc = chance(2) ? "\xEF\xBB\xBF" : "";
        const int lines = 1 + static_cast<int>(rng_() % 8);
        for (int i = 0; i < lines; ++i) {
            switch (rng_() % 6) {
                case 0: doc += "[" + key() + "]"; break;
                case 1:
                case 2: doc += "[[" + key() + "]]"; break;
                case 3: doc += "# [[a.b]] {x = ["; break;
                default: doc += key() + " = " + value(nl, 3); break;
            }
            doc += nl;
        }
        return doc;
    }

private:
    bool chance(unsigned in) { return rng_() % in == 0; }
    std::string pick(std::initializer_list<const char*> options) { return *(options.begin() + rng_() % options.size()); }
    // One to three names, bare or quoted, with varied blanks around the dots. "a.b" in quotes is a
    // single name holding a dot.
    std::string key() {
        std::string k = pick({"a", "b", "\"a\"", "'b'", "\"a.b\"", "a"});
        const int more = static_cast<int>(rng_() % 3);
        for (int i = 0; i < more; ++i) k += pick({".", " . ", "\t.", ". "}) + pick({"a", "b", "'a'", "\"b\""});
        return k;
    }
    std::string value(const std::string& nl, int room) {
        // room falls by one per nested array or inline table. At 0 only the four scalar and string
        // forms remain, so values nest at most three deep. The strings carry brackets, and two
        // forms span a newline.
        switch (room > 0 ? rng_() % 8 : rng_() % 4) {
            case 0: return "1";
            case 1: return pick({"\"x.[{\"", "'[[a.b]]'", "\"\\\"[\""});
            case 2: return "\"\"\"" + nl + "[[a.b]]" + nl + "\"\"\"";
            case 3: return "'''{{" + nl + "x = [''' ";
            case 4:
            case 5: {
                std::string a = "[";
                const int n = static_cast<int>(rng_() % 3);
                for (int i = 0; i < n; ++i)
                    a += (i ? ", " : " ") + value(nl, room - 1) + (chance(3) ? " # ]" + nl : std::string());
                return a + "]";
            }
            default: {
                std::string t = "{";
                const int n = static_cast<int>(rng_() % 3);
                for (int i = 0; i < n; ++i) t += (i ? ", " : " ") + key() + " = " + value(nl, room - 1);
                return t + " }";
            }
        }
    }

    std::mt19937_64 rng_;
};

// Documents the reader rejects are skipped. For the rest, the counted depth must be at least the
// depth the reader builds below its root, so a text under the limit cannot build deeper.
TEST(TomlDepthBound, TheCountIsNeverBelowTheDepthTheReaderBuilds) {
    DocumentMaker maker(20261214);
    size_t accepted = 0, table_arrays = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string doc = maker.document();
        toml::table root;
        try {
            root = toml::parse(doc);
        } catch (const toml::parse_error&) {
            continue;
        }
        ++accepted;
        const size_t built = tree_depth(root) - 1;
        // Counts documents with an arrays-of-tables header whose built depth reaches 4.
        if (doc.find("[[") != std::string::npos && built >= 4) ++table_arrays;
        ASSERT_GE(counted_depth(doc), built) << doc;
    }
    // Enough documents reach the reader's tree, arrays of tables among them.
    EXPECT_GT(accepted, 2000u);
    EXPECT_GT(table_arrays, 200u);
}

TEST(TomlDepthBound, ChainedArraysOfTablesCountTwiceForEveryName) {
    // 252 headers [[hardware.dev.a]], [[hardware.dev.a.a]], ...: the reader
    // would build hardware, dev, then an array and its table for every name.
    const auto chain = [](int headers) {
        std::string doc, header = "hardware.dev";
        for (int i = 0; i < headers; ++i) {
            header += ".a";
            doc += "[[" + header + "]]\n";
        }
        return doc;
    };
    // 252 headers would build 2 + 2·252 = 506 levels, past 256.
    EXPECT_TRUE(toml_too_deep_at(chain(252), 256).has_value());
    // Within the limit the reader builds it, and the count is its depth or more.
    const std::string shallow = chain(20);
    const toml::table root = toml::parse(shallow);
    // hardware and dev make 2 levels, and each of the 20 names adds an array and its table: 2 + 40
    // = 42.
    EXPECT_EQ(tree_depth(root) - 1, 42u);
    EXPECT_GE(counted_depth(shallow), 42u);
    EXPECT_FALSE(toml_too_deep_at(shallow, 256).has_value());
}

// ---- the size limit -----------------------------------------------------------------

using ConfigFileSize = test::InTempDir;

TEST_F(ConfigFileSize, SixteenMebibytesAreReadAndMoreIsRefusedWithASizeUnlikeTheLimit) {
    // truncate extends the empty file to the given size without writing data.
    const auto make = [](const char* name, off_t size) {
        test::write_file(name, "");
        EXPECT_EQ(::truncate(name, size), 0);  // sparse: zero bytes, which are valid UTF-8
    };
    // A file of exactly kMaxConfigFileBytes (16 MiB, 16777216 bytes) is read in full.
    make("limit.yaml", static_cast<off_t>(kMaxConfigFileBytes));
    auto read = read_utf8_file("limit.yaml");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->size(), kMaxConfigFileBytes);

    // The size shown differs from the limit: in bytes where a tenth of a MiB
    // would show the limit itself.
    make("over.yaml", static_cast<off_t>(kMaxConfigFileBytes) + 6);
    read = read_utf8_file("over.yaml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(),
              "IO error: file too large (16777222 bytes, max 16 MiB = 16777216 bytes): over.yaml");

    // limit + 2^19 is exactly 16.5 MiB, shown with one decimal.
    make("more.yaml", static_cast<off_t>(kMaxConfigFileBytes) + (1 << 19));
    read = read_utf8_file("more.yaml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "IO error: file too large (16.5 MiB, max 16 MiB): more.yaml");

    // 6 << 30 bytes is 6144 MiB, printed as 6144.0.
    make("huge.toml", off_t{6} << 30);
    read = read_utf8_file("huge.toml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "IO error: file too large (6144.0 MiB, max 16 MiB): huge.toml");
}

}  // namespace
}  // namespace tavik
