/*
 * Pins the rules of validate_region_name with a table: valid names pass, and each invalid one must
 * fail with EINVAL and exactly the listed text, so the order of the checks decides which text
 * wins. A second test covers quote, which builds the quoted values those texts embed.
 */
#include <gtest/gtest.h>

#include <string>

#include "sys/shm_layout.hpp"

namespace tavik::sys {
namespace {

struct NameCase {
    std::string name;
    std::string error;  // empty: valid
};

class RegionName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RegionName, IsCheckedInOrder) {
    const auto& c = GetParam();
    auto r = validate_region_name(c.name);
    if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(r.error().code(), EINVAL);
    }
}

// k255 is the longest allowed component; k256 is one byte over.
const std::string k255(255, 'a');
const std::string k256(256, 'a');
// 255 + 1 + 255 + 1 = 512, the full length limit, with both components at their own limit.
const std::string k512 = k255 + "/" + k255 + "/";  // 512 bytes, components within bounds

// Empty components ("a//b", a trailing "/") and dot runs other than "." and ".." are accepted. A
// backslash counts as a separator, so "\\x" is absolute and "a\\..\\b" holds "..". k512 + "b"
// fails on length at 513 bytes before any component check.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionName,
    ::testing::Values(
        NameCase{"camera/left", ""}, NameCase{"a//b", ""}, NameCase{"a/", ""}, NameCase{"x.y", ""},
        NameCase{"...", ""}, NameCase{k255, ""}, NameCase{k512, ""},
        NameCase{"", "SHM region name must not be empty"},
        NameCase{k512 + "b", "SHM region name is too long (513 bytes, max 512)"},
        NameCase{std::string("a\0b", 3), "SHM region name must not contain a NUL byte"},
        NameCase{"/x", R"(SHM region name must be relative, got absolute path "/x")"},
        NameCase{"\\x", R"(SHM region name must be relative, got absolute path "\\x")"},
        NameCase{"c:x", R"(SHM region name must not be drive-qualified, got "c:x")"},
        NameCase{"a/./b", R"(SHM region name must not contain a "." path component, got "a/./b")"},
        NameCase{"../x", R"(SHM region name must not contain a ".." path component, got "../x")"},
        NameCase{"a\\..\\b", R"(SHM region name must not contain a ".." path component, got "a\\..\\b")"},
        NameCase{"x/" + k256, "SHM region name component exceeds 255 bytes in \"x/" + k256 + "\""},
        // Component checks run left to right: the long one comes first here.
        NameCase{k256 + "/..", "SHM region name component exceeds 255 bytes in \"" + k256 + "/..\""}));

TEST(RegionName, QuotedValuesEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(quote("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u{1}")");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace tavik::sys
