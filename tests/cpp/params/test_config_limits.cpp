// Limits on the configuration files read whole: how deep a manifest's text
// nests (counted before the TOML reader sees it), and how large a parameter
// file or manifest may be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "params/text_file.hpp"
#include "params/toml_nesting.hpp"
#include "params_fixture.hpp"

namespace tavik {
namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out.append(s.data(), s.size());
    return out;
}

struct DepthCase {
    const char* what;
    std::string text;
    std::optional<TomlPosition> too_deep;  // with a limit of 4
};

class TomlDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(TomlDepth, CountsNamesArraysAndInlineTablesOnly) {
    const auto got = toml_too_deep_at(GetParam().text, 4);
    ASSERT_EQ(got.has_value(), GetParam().too_deep.has_value()) << GetParam().what;
    if (got) {
        EXPECT_EQ(got->line, GetParam().too_deep->line) << GetParam().what;
        EXPECT_EQ(got->column, GetParam().too_deep->column) << GetParam().what;
    }
}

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
        DepthCase{"empty", "", std::nullopt}));

TEST(TomlDepthLimit, AHugeNestingIsFoundWithoutRecursion) {
    const auto keys = toml_too_deep_at(repeat("z", 1) + repeat(".a", 1'000'000) + " = 1\n", 256);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->column, 513u);
    const auto arrays = toml_too_deep_at(repeat("v = ", 1) + repeat("[", 1'000'000), 256);
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(arrays->column, 260u);
}

// ---- the size limit -----------------------------------------------------------------

using ConfigFileSize = test::InTempDir;

TEST_F(ConfigFileSize, SixteenMebibytesAreReadAndOneByteMoreIsRefused) {
    const auto make = [](const char* name, off_t size) {
        test::write_file(name, "");
        EXPECT_EQ(::truncate(name, size), 0);  // sparse: zero bytes, which are valid UTF-8
    };
    make("limit.yaml", static_cast<off_t>(kMaxConfigFileBytes));
    auto read = read_utf8_file("limit.yaml");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->size(), kMaxConfigFileBytes);

    make("over.yaml", static_cast<off_t>(kMaxConfigFileBytes) + 1);
    read = read_utf8_file("over.yaml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "IO error: file too large (16.0 MiB, max 16 MiB): over.yaml");

    make("huge.toml", off_t{6} << 30);
    read = read_utf8_file("huge.toml");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "IO error: file too large (6144.0 MiB, max 16 MiB): huge.toml");
}

}  // namespace
}  // namespace tavik
