/*
 * Table-driven checks of small helpers: byte-count formatting, boolean flag parsing, UTF-8
 * validation, summing a directory tree's file sizes, and choosing the data directory.
 * Data-directory choice is checked twice: once through data_dir_from with explicit inputs, and
 * once through data_dir reading real variables inside test::run_in_child.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sys/platform.hpp"
#include "sys/shm_util.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

TEST(FormatBytesCompact, UsesBinaryUnitsWithOneDecimal) {
    // 1536 is 1.5 × 1024, so "1.5 KB". 1048575 is one byte short of 1024 × 1024, so it stays in KB
    // and rounds to "1024.0 KB". 5 << 40 shows GB is the largest unit.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {1048575, "1024.0 KB"},  {1572864, "1.5 MB"},
        {1073741824, "1.0 GB"}, {5ull << 40, "5120.0 GB"},
    };
    for (auto [n, text] : cases) EXPECT_EQ(format_bytes_compact(n), text) << n;
}

TEST(ParseBoolFlag, RecognisesTheUsualWords) {
    // Surrounding whitespace is trimmed and case is ignored. Only whole words match, so "y" and "1
    // 0" give nullopt.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"1", true},   {"true", true},   {" YES \t", true}, {"On", true},
        {"0", false},  {"FALSE", false}, {"no", false},     {" off\n", false},
        {"y", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"maybe", std::nullopt},
        {"1 0", std::nullopt},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(parse_bool_flag(text), expected) << '"' << text << '"';
}

TEST(IsValidUtf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\xa4\x96"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(DirSizeBytes, SumsRegularFilesOfTheWholeTree) {
    auto root = testing::scratch_dir("size");
    testing::write_file(root / "a", 100);
    testing::write_file(root / "sub" / "b", 50);
    testing::write_file(root / "sub" / "deeper" / "c", 7);
    fs::create_symlink(root / "a", root / "sub" / "link_to_a");         // followed: counts
    fs::create_directory_symlink(root, root / "sub" / "loop");          // not descended
    // The file link counts a's 100 bytes a second time; the directory link back to root adds
    // nothing.
    EXPECT_EQ(dir_size_bytes(root), 100u + 50u + 7u + 100u);
    EXPECT_EQ(dir_size_bytes(root / "missing"), 0u);
    // A missing path or a plain file both give 0 rather than an error.
    EXPECT_EQ(dir_size_bytes(root / "a"), 0u);  // not a directory
}

TEST(DataDir, FollowsXdgThenHomeThenPasswdThenTmp) {
    using O = std::optional<std::string>;
    struct Case {
        O xdg, home, pw;
        const char* expected;
    };
    // XDG_DATA_HOME gets only "tavik" appended; the other sources get ".local/share/tavik". An
    // empty value, or the invalid byte \xff for XDG, falls through to the next source.
    const Case cases[] = {
        {"/data", "/home/u", "/pw", "/data/tavik"},
        {"", "/home/u", "/pw", "/home/u/.local/share/tavik"},  // empty counts as unset
        {"\xff", "/home/u", "/pw", "/home/u/.local/share/tavik"},
        {std::nullopt, "/home/u", "/pw", "/home/u/.local/share/tavik"},
        {std::nullopt, "", "/pw", "/pw/.local/share/tavik"},
        {std::nullopt, std::nullopt, "/pw", "/pw/.local/share/tavik"},
        {std::nullopt, std::nullopt, "", "/tmp/.local/share/tavik"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/.local/share/tavik"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_dir_from(c.xdg, c.home, c.pw), fs::path(c.expected)) << c.expected;
}

TEST(DataDir, ReadsTheEnvironment) {
    int rc = test::run_in_child([] {
        ::setenv("XDG_DATA_HOME", "/xdg", 1);
        if (data_dir() != fs::path("/xdg/tavik")) return 2;
        ::setenv("XDG_DATA_HOME", "", 1);
        ::setenv("HOME", "/h", 1);
        if (data_dir() != fs::path("/h/.local/share/tavik")) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavik::sys
