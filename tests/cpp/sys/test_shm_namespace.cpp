/*
 * Covers how the shared-memory namespace is picked. generate_namespace takes an optional
 * TAVIK_NAMESPACE value and an optional executable path: a value that sanitizes to something
 * holding a letter or digit wins, otherwise a test executable gets "test_" plus the fnv1a64 hash
 * of a directory taken from its path, and anything else gets "default". choose_namespace adds side
 * effects, checked in forked children: it exports a test namespace when the variable is unset and
 * reports an ignored value on standard error. shm_namespace is fixed once per process, and the
 * last test reruns this binary to see the test main give each process a namespace of its own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"
#include "sys/shm_region.hpp"

namespace tavik::sys {
namespace {

// Expected namespace of a test executable: "test_" followed by the hash of the chosen directory as
// 16 zero-padded lowercase hex digits.
std::string test_ns(std::string_view hashed_dir) { return fmt::format("test_{:016x}", fnv1a64(hashed_dir)); }

TEST(ShmNamespace, Fnv1a64KnownValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(ShmNamespace, SanitizeKeepsAsciiLettersAndDigitsOnly) {
    // '-' and '.' become '_' like any character outside ASCII letters and digits; a multi-byte
    // character yields a single '_', as the two- and four-byte cases show.
    EXPECT_EQ(sanitize_namespace("robot-1.a"), "robot_1_a");
    EXPECT_EQ(sanitize_namespace("h\xc3\xa9llo"), "h_llo");          // one "_" per character
    EXPECT_EQ(sanitize_namespace("\xf0\x9f\xa4\x96x"), "_x");       // a 4-byte character
    EXPECT_EQ(sanitize_namespace("camera/left"), "camera_left");
    EXPECT_EQ(sanitize_namespace(""), "");
}

struct NamespaceCase {
    std::optional<std::string> env;
    std::optional<std::string> exe;
    std::string expected;
};

class GenerateNamespace : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(GenerateNamespace, FollowsTheRules) {
    const auto& c = GetParam();
    // The optionals view the case's strings, which outlive the call.
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    std::optional<std::filesystem::path> exe;
    if (c.exe) exe = *c.exe;
    EXPECT_EQ(generate_namespace(env, exe), c.expected);
}

// "---" and "___" sanitize to underscores only and "\xff\xfe" is not valid UTF-8, so those values
// are ignored. The hashed directory is the parent of the outermost "build" component if there is
// one, else the parent of "deps", else the executable's own directory. Under deps any file name
// counts; the non-test cases show that otherwise the name needs a non-empty stem, "-" and exactly
// 16 lowercase hex digits, optionally followed by ".exe".
INSTANTIATE_TEST_SUITE_P(
    Rules, GenerateNamespace,
    ::testing::Values(
        NamespaceCase{"robot-1.a", "/home/u/proj/target/debug/deps/t-0123456789abcdef", "robot_1_a"},
        NamespaceCase{"sid4242_uid1000", std::nullopt, "sid4242_uid1000"},
        // Ignored values fall through to the executable, then "default".
        NamespaceCase{"---", "/usr/bin/tool", "default"},
        NamespaceCase{"", "/usr/bin/tool", "default"},
        NamespaceCase{"\xff\xfe", "/usr/bin/tool", "default"},
        NamespaceCase{"___", "/home/u/p/deps/x", test_ns("/home/u/p")},
        NamespaceCase{std::nullopt, std::nullopt, "default"},
        // Test executables.
        NamespaceCase{std::nullopt, "/home/u/proj/target/debug/deps/mytests-0123456789abcdef",
                      test_ns("/home/u/proj/target/debug")},
        NamespaceCase{std::nullopt, "/srv/build/p/target/debug/deps/x-0123456789abcdef", test_ns("/srv")},
        NamespaceCase{std::nullopt, "/a/build/b/build/c/t-0123456789abcdef", test_ns("/a")},
        NamespaceCase{std::nullopt, "/x/bin/name-0123456789abcdef.exe", test_ns("/x/bin")},
        NamespaceCase{std::nullopt, "/x/deps/anything", test_ns("/x")},
        NamespaceCase{std::nullopt, "/x/build/t-0123456789abcdef", test_ns("/x")},
        // Not test executables.
        NamespaceCase{std::nullopt, "/x/bin/tool-0123456789ABCDEF", "default"},
        NamespaceCase{std::nullopt, "/x/bin/-0123456789abcdef", "default"},
        NamespaceCase{std::nullopt, "/x/bin/tool-0123456789abcde", "default"},
        NamespaceCase{std::nullopt, "/x/bin/tool_0123456789abcdef", "default"},
        NamespaceCase{std::nullopt, "/x/bin/tool-0123456789abcdef0", "default"}));

TEST(ShmNamespace, ThisProcessUsesItsEnvironmentNamespace) {
    // The test main gives every test process its own TAVIK_NAMESPACE.
    const char* env_value = std::getenv("TAVIK_NAMESPACE");
    ASSERT_NE(env_value, nullptr);
    const std::string env = env_value;
    // shm_namespace gives the sanitized value, the base directory is /dev/shm/tavik_ plus that
    // namespace, and each "/" in a topic name becomes a nested directory under topics.
    EXPECT_EQ(shm_namespace(), sanitize_namespace(env));
    EXPECT_EQ(shm_base_dir(), std::filesystem::path("/dev/shm") / ("tavik_" + shm_namespace()));
    EXPECT_EQ(topic_shm_path("camera/left"), shm_base_dir() / "topics" / "camera" / "left");
    // Fixed once: a later change has no effect.
    ::setenv("TAVIK_NAMESPACE", "changed", 1);
    // The first value is returned again; the variable is then restored so later tests in this
    // process see what the test main set.
    EXPECT_EQ(shm_namespace(), sanitize_namespace(env));
    ::setenv("TAVIK_NAMESPACE", env.c_str(), 1);
}

TEST(ShmNamespace, TestNamespaceIsExportedOnlyWhenTheVariableIsAbsent) {
    // The child keeps the environment changes away from the runner; return codes 2 to 7 name the
    // check that failed.
    int rc = test::run_in_child([] {
        const std::filesystem::path exe = "/home/u/proj/target/debug/deps/t-0123456789abcdef";
        const std::string expected = test_ns("/home/u/proj/target/debug");
        ::unsetenv("TAVIK_NAMESPACE");
        // With the variable unset, the test namespace is chosen and written into TAVIK_NAMESPACE.
        if (choose_namespace(exe) != expected) return 2;
        const char* exported = std::getenv("TAVIK_NAMESPACE");
        if (exported == nullptr || exported != expected) return 3;

        ::setenv("TAVIK_NAMESPACE", "___", 1);  // set, but ignored: kept as it is
        // "___" is ignored for the choice but left in the environment unchanged.
        if (choose_namespace(exe) != expected) return 4;
        if (std::string(std::getenv("TAVIK_NAMESPACE")) != "___") return 5;

        ::unsetenv("TAVIK_NAMESPACE");  // "default" is never exported
        if (choose_namespace(std::filesystem::path("/usr/bin/tool")) != "default") return 6;
        if (std::getenv("TAVIK_NAMESPACE") != nullptr) return 7;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A TAVIK_NAMESPACE that names no namespace is ignored with one line on
// standard error that says why and which namespace is used instead.
TEST(ShmNamespace, AnIgnoredEnvironmentValueIsReported) {
    // `value` is what TAVIK_NAMESPACE is set to and `shown` is how the warning quotes it: a byte
    // that is not valid UTF-8 as \x with two uppercase hex digits, a newline as \n.
    struct Case {
        std::string value;
        std::string shown;
    };
    const std::string no_letter = " holds no ASCII letter or digit";
    const std::string not_utf8 = " is not valid UTF-8";
    const Case cases[] = {{"", "\"\"" + no_letter},
                          {"-", "\"-\"" + no_letter},
                          {"__", "\"__\"" + no_letter},
                          {"\xff", "\"\\xFF\"" + not_utf8},
                          {"robot\xc3\x28\n", "\"robot\\xC3(\\n\"" + not_utf8}};
    for (const Case& c : cases) {
        // A fresh directory per case keeps each child's stderr file separate.
        test::TempDir dir("tavik_ns_warning");
        const std::filesystem::path err = dir.path() / "stderr";
        const int rc = test::run_in_child([&] {
            // Only the child's standard error is redirected into the file; return code 10 means
            // the redirect failed.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 10;
            ::setenv("TAVIK_NAMESPACE", c.value.c_str(), 1);
            // Two calls in one child give two warning lines, the first naming "default" and the
            // second the test namespace, each with its directory.
            if (choose_namespace(std::filesystem::path("/usr/bin/tool")) != "default") return 2;
            const std::filesystem::path test_exe = "/home/u/proj/target/debug/deps/t-0123456789abcdef";
            if (choose_namespace(test_exe) != test_ns("/home/u/proj/target/debug")) return 3;
            return 0;
        });
        ASSERT_EQ(rc, 0) << c.value;
        EXPECT_EQ(test::read_file(err),
                  "[tavik] TAVIK_NAMESPACE=" + c.shown +
                      " and is ignored: using the shared-memory namespace 'default' "
                      "(/dev/shm/tavik_default)\n"
                      "[tavik] TAVIK_NAMESPACE=" + c.shown +
                      " and is ignored: using the shared-memory namespace '" +
                      test_ns("/home/u/proj/target/debug") + "' (/dev/shm/tavik_" +
                      test_ns("/home/u/proj/target/debug") + ")\n");
    }
    // A value that names a namespace, or none at all, prints nothing.
    test::TempDir dir("tavik_ns_quiet");
    const std::filesystem::path err = dir.path() / "stderr";
    // A valid value and an unset variable must both leave the file empty.
    const int rc = test::run_in_child([&] {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 10;
        ::setenv("TAVIK_NAMESPACE", "robot-1", 1);
        if (choose_namespace(std::nullopt) != "robot_1") return 2;
        ::unsetenv("TAVIK_NAMESPACE");
        if (choose_namespace(std::filesystem::path("/usr/bin/tool")) != "default") return 3;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test::read_file(err), "");
}

// A test process started with TAVIK_NAMESPACE in its environment, as a
// developer's shell may export it, still works in a namespace of its own and
// removes it when it ends.
TEST(TestMain, EveryTestProcessHasItsOwnNamespaceWhateverTheEnvironmentHolds) {
    // The pid keeps the exported name apart from the same test running in another process.
    const std::string exported = "w_exported_" + std::to_string(::getpid());
    test::TempDir dir("tavik_ns_report");
    const std::filesystem::path report = dir.path() / "namespace";
    // spawn_self reruns this binary limited to the helper test, with TAVIK_NAMESPACE set,
    // TAVIK_TEST_SHARED_NAMESPACE empty and the report path; the child's stderr goes to a file
    // that is shown if it fails.
    const pid_t pid = test::spawn_self("TestMainChild.ReportsItsNamespace",
                                       {"TAVIK_NAMESPACE=" + exported, "TAVIK_TEST_SHARED_NAMESPACE=",
                                        "TAVIK_TEST_NAMESPACE_REPORT=" + report.string()},
                                       (dir.path() / "stderr").string());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::wait_ok(pid)) << test::read_file(dir.path() / "stderr");
    // The child must have used a namespace other than the exported one, and after it exits neither
    // directory exists: its own was removed and the exported one was never made.
    const std::string used = test::read_file(report);
    ASSERT_FALSE(used.empty());
    EXPECT_NE(used, exported);
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/tavik_" + exported));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/tavik_" + used));
}

TEST(TestMainChild, ReportsItsNamespace) {
    const char* report = std::getenv("TAVIK_TEST_NAMESPACE_REPORT");
    if (report == nullptr) GTEST_SKIP() << "helper of another test";
    // Creating a 4096-byte region makes the namespace directory exist before the name is reported.
    auto region = ShmRegion::create(test::unique_name("probe"), 4096);
    ASSERT_TRUE(region.ok());
    ASSERT_TRUE(std::filesystem::exists(shm_base_dir()));
    // The namespace is written without a newline, so the parent compares the file's content
    // directly.
    std::ofstream(report) << shm_namespace();
}

}  // namespace
}  // namespace tavik::sys
