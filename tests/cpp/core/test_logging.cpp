// The core logger: level parsing, console line bytes, the node context and
// what reaches the shared rings. Anything that depends on TAVIK_LOG_LEVEL or
// on the standard streams runs in a forked child.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cstdlib>
#include <thread>

#include "core/log_level.hpp"
#include "core/node_context.hpp"
#include "core/tlog.hpp"
#include "log_test_util.hpp"
#include "sys/shm_layout.hpp"

namespace tavik {
namespace {

using test::entries_with_prefix;
using test::read_ring;
using test::run_capturing;

// Ring paths for the child's namespace, read after it exits to find the entries it published.
std::filesystem::path logs_path() { return sys::shm_base_dir() / "logs"; }
std::filesystem::path error_logs_path() { return sys::shm_base_dir() / "error_logs"; }

struct LevelCase {
    const char* text;
    std::optional<uint8_t> level;
};

// Matching ignores case and surrounding whitespace and accepts aliases: off/none/silent give 0,
// err/error 1, warn/warning 2, info 3, and debug/trace/all 4. Digits, inner spaces, extra letters
// and non-ASCII text give nullopt.
TEST(ParseLevel, Table) {
    const LevelCase table[] = {
        {"off", 0},        {"none", 0},  {"SILENT", 0},    {"err", 1},      {"Error", 1},   {"warn", 2},
        {" WARNING ", 2},  {"info", 3},  {"\tInfo\n", 3},  {"debug", 4},    {"Trace", 4},   {"ALL", 4},
        {"2", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"warnings", std::nullopt},
        {"in fo", std::nullopt}, {"\u00c9rror", std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(parse_level(c.text), c.level) << '"' << c.text << '"';
}

struct EnvCase {
    const char* name;
    const char* value;  // nullptr: unset
    uint8_t level;
    const char* console;
};

class InitLevel : public ::testing::TestWithParam<EnvCase> {};

TEST_P(InitLevel, ReadsTheVariableOnce) {
    const EnvCase c = GetParam();
    // Runs in a child process, so the environment change and the cached level stay out of this
    // process. The codes 1 and 2 tell the two failing checks apart.
    auto out = run_capturing([&] {
        if (c.value)
            ::setenv("TAVIK_LOG_LEVEL", c.value, 1);
        else
            ::unsetenv("TAVIK_LOG_LEVEL");
        uint8_t level = init_level();
        if (level != c.level || max_level() != c.level) return 1;
        ::setenv("TAVIK_LOG_LEVEL", "off", 1);  // a later change has no effect
        // Once init_level has run, changing TAVIK_LOG_LEVEL no longer moves max_level.
        return max_level() == c.level ? 0 : 2;
    });
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, c.console);
}

// Unset and unparsable values fall back to level 4. Only the "2" case expects a warning line on
// standard error; the non-UTF-8 value falls back without printing one.
INSTANTIATE_TEST_SUITE_P(
    Table, InitLevel,
    ::testing::Values(EnvCase{"unset", nullptr, 4, ""}, EnvCase{"warning_with_blanks", " WARNING ", 2, ""},
                      EnvCase{"trace", "Trace", 4, ""}, EnvCase{"off", "off", 0, ""},
                      EnvCase{"not_utf8", "\xff\xfe", 4, ""},
                      EnvCase{"digit", "2", 4,
                              "[tlog] TAVIK_LOG_LEVEL='2' not recognised (expected off/error/warn/info/debug) "
                              "\u2014 using the default\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The label colour depends on the type: 31 for Error, 34 for Info, 33 for Warning and 90 for
// Debug. The node name is always 33. Passing false drops every escape code. Publish has an empty
// label, and Subscribe has no needed level.
TEST(ConsoleLine, ExactBytes) {
    EXPECT_EQ(console_line(LogType::Error, "motor", "boom", "\n"),
              "\x1b[31m[ERROR]\x1b[0m \x1b[33m[motor]\x1b[0m boom\n");
    EXPECT_EQ(console_line(LogType::Info, "n", "m", "\r\n"), "\x1b[34m[INFO]\x1b[0m \x1b[33m[n]\x1b[0m m\r\n");
    EXPECT_EQ(console_line(LogType::Error, "motor", "boom", "\n", false), "[ERROR] [motor] boom\n");
    EXPECT_EQ(console_label(LogType::Warning), "\x1b[33m[WARN]\x1b[0m");
    EXPECT_EQ(console_label(LogType::Debug), "\x1b[90m[DEBUG]\x1b[0m");
    EXPECT_EQ(console_label(LogType::Info, false), "[INFO]");
    EXPECT_EQ(console_label(LogType::Publish), "");
    EXPECT_EQ(needed_level(LogType::Subscribe), std::nullopt);
}

// Standard error sent to a file gets no colour codes.
TEST(LogAsNode, ErrorLineOnStandardError) {
    // run_capturing sends standard error to a file, so the line comes out without colour.
    auto out = run_capturing([] {
        ::setenv("TAVIK_LOG_LEVEL", "debug", 1);
        init_level();
        log_as_node(LogType::Error, "motor", "boom");
        return 0;
    });
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "[ERROR] [motor] boom\n");
}

// On a terminal the line is coloured unless NO_COLOR holds a value.
struct ColourCase {
    const char* name;
    const char* no_colour;  // nullptr: unset
    bool coloured;
};

class TerminalColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(TerminalColour, FollowsNoColor) {
    const ColourCase c = GetParam();
    // The pty's slave becomes standard error, and the parent reads the line back from the master.
    // Returning 1 means coloured, 0 plain, and the other codes mean a setup or format failure.
    const int rc = test::run_in_child([&] {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
        ::dup2(slave, STDERR_FILENO);
        if (c.no_colour) ::setenv("NO_COLOR", c.no_colour, 1);
        else ::unsetenv("NO_COLOR");
        ::setenv("TAVIK_LOG_LEVEL", "debug", 1);
        init_level();
        log_as_node(LogType::Error, "motor", "boom");
        char buf[256] = {};
        const ssize_t n = ::read(master, buf, sizeof buf - 1);
        if (n <= 0) return 3;
        const std::string got(buf, static_cast<size_t>(n));
        if (got.starts_with("\x1b[31m[ERROR]\x1b[0m \x1b[33m[motor]\x1b[0m boom")) return 1;
        return got.starts_with("[ERROR] [motor] boom") ? 0 : 4;
    });
    EXPECT_EQ(rc, c.coloured ? 1 : 0);
}

// An empty NO_COLOR still leaves colour on; only a non-empty value turns it off.
INSTANTIATE_TEST_SUITE_P(Table, TerminalColour,
                         ::testing::Values(ColourCase{"unset", nullptr, true}, ColourCase{"empty", "", true},
                                           ColourCase{"set", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogWithContext, RawModeStandardOutputGivesCrLf) {
    auto out = run_capturing(
        [] {
            // Standard output becomes a raw-mode terminal, with no output newline translation. The
            // warning captured on standard error is then expected to end in \r\n. Its node is
            // "unknown" because no context was set.
            int master = -1, slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
            termios t{};
            ::tcgetattr(slave, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
            ::dup2(slave, STDOUT_FILENO);
            ::setenv("TAVIK_LOG_LEVEL", "info", 1);
            init_level();
            log_with_context(LogType::Warning, "raw line");
            return 0;
        },
        /*keep_stdout=*/true);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "[WARN] [unknown] raw line\r\n");
}

// With level 2 only warnings and errors are printed and stored; Publish and
// Subscribe reach the rings whatever the level.
struct GateCase {
    const char* level;
    std::vector<LogType> in_logs;
    std::vector<LogType> in_error_logs;
    size_t console_lines;
};

class LevelGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(LevelGate, ConsoleAndRings) {
    const GateCase c = GetParam();
    // The rings are shared between tests, so the unique prefix picks out this run's entries.
    std::string prefix = test::unique_name("gate") + ":";
    auto out = run_capturing([&] {
        ::setenv("TAVIK_LOG_LEVEL", c.level, 1);
        init_level();
        // Logs each type once with its enum value as the message suffix. Both rings are then
        // filtered by the prefix.
        for (LogType t : {LogType::Publish, LogType::Subscribe, LogType::Info, LogType::Warning, LogType::Error,
                          LogType::Debug})
            log_with_context(t, prefix + std::to_string(static_cast<int>(t)));
        return 0;
    });
    ASSERT_EQ(out.rc, 0);
    size_t lines = static_cast<size_t>(std::count(out.err.begin(), out.err.end(), '\n'));
    EXPECT_EQ(lines, c.console_lines) << out.err;
    auto types = [](const std::vector<LogEntry>& es) {
        std::vector<LogType> ts;
        for (const auto& e : es) ts.push_back(e.log_type);
        return ts;
    };
    EXPECT_EQ(types(entries_with_prefix(read_ring(logs_path()), prefix)), c.in_logs);
    EXPECT_EQ(types(entries_with_prefix(read_ring(error_logs_path()), prefix)), c.in_error_logs);
}

// At warn, two console lines appear (warning and error). At debug there are four, since Publish
// and Subscribe are never printed. error_logs gets only warnings and errors, and at off it gets
// neither.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelGate,
    ::testing::Values(
        GateCase{"warn",
                 {LogType::Publish, LogType::Subscribe, LogType::Warning, LogType::Error},
                 {LogType::Warning, LogType::Error},
                 2},
        GateCase{"off", {LogType::Publish, LogType::Subscribe}, {}, 0},
        GateCase{"debug",
                 {LogType::Publish, LogType::Subscribe, LogType::Info, LogType::Warning, LogType::Error,
                  LogType::Debug},
                 {LogType::Warning, LogType::Error},
                 4}),
    [](const auto& info) { return std::string(info.param.level); });

TEST(NodeContext, EntriesCarryTheThreadsContext) {
    std::string prefix = test::unique_name("ctx") + ":";
    auto out = run_capturing([&] {
        ::setenv("TAVIK_LOG_LEVEL", "debug", 1);
        init_level();
        // A fresh thread starts with no context. std::_Exit codes 3..5 report which check failed
        // without running any cleanup.
        std::thread([&] {
            if (current_node_name() != "unknown" || node_context() != nullptr) std::_Exit(3);
            log_with_context(LogType::Info, prefix + "0 fresh");
            set_node_context("motor", 7);
            if (current_node_name() != "motor") std::_Exit(4);
            log_with_context(LogType::Info, prefix + "1 in tick");
            clear_node_tick();
            if (current_node_name() != "unknown") std::_Exit(5);
            log_with_context(LogType::Info, prefix + "2 after tick");
            log_as_node(LogType::Error, "planner", prefix + "3 as node");
            set_node_context("motor", 8);
            log_as_node(LogType::Warning, "planner", prefix + "4 as node in tick");
        }).join();
        return 0;
    });
    ASSERT_EQ(out.rc, 0);
    auto es = entries_with_prefix(read_ring(logs_path()), prefix);
    ASSERT_EQ(es.size(), 5u);
    struct Want {
        const char* node;
        uint64_t tick;
    };
    // After clear_node_tick, log_with_context reverts to "unknown" with tick 0. log_as_node
    // replaces the name but still records tick 7, with tick_us 0, and a new context gives tick 8.
    const Want want[] = {{"unknown", 0}, {"motor", 7}, {"unknown", 0}, {"planner", 7}, {"planner", 8}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(es[i].node_name, want[i].node) << i;
        EXPECT_EQ(es[i].tick_number, want[i].tick) << i;
        EXPECT_EQ(es[i].topic, std::nullopt);
        EXPECT_EQ(es[i].ipc_ns, 0u);
        EXPECT_EQ(es[i].timestamp.size(), 12u) << es[i].timestamp;  // HH:MM:SS.mmm
    }
    EXPECT_EQ(es[0].tick_us, 0u);
    EXPECT_EQ(es[2].tick_us, 0u);
    EXPECT_EQ(es[3].tick_us, 0u);  // the tick was cleared
    EXPECT_EQ(es[3].log_type, LogType::Error);
}

// Checks the HH:MM:SS.mmm shape: colons at 2 and 5, a dot at 8, and digits everywhere else.
TEST(LocalTimestamp, Format) {
    std::string ts = local_timestamp();
    ASSERT_EQ(ts.size(), 12u);
    for (size_t i : {2u, 5u}) EXPECT_EQ(ts[i], ':');
    EXPECT_EQ(ts[8], '.');
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u}) EXPECT_TRUE(ts[i] >= '0' && ts[i] <= '9') << ts;
}

}  // namespace
}  // namespace tavik
