// The raw-mode-aware line printers, with a pseudo-terminal as standard output,
// and the texts shown whole on one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_env.hpp"
#include "sys/terminal.hpp"

namespace tavik::sys {
namespace {

// Reads what arrived on the pty master (bounded wait).
std::string drain(int master) {
    std::string out;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    // Each poll waits at most 200 ms, so the loop ends once nothing more arrives for that long. A
    // read error or end of file also stops it, and the bytes already read are kept.
    while (::poll(&p, 1, 200) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Canonical leaves the pty as openpty set it up. Raw applies cfmakeraw. NoOpost clears only output
// post-processing and leaves input handling alone.
enum class Mode { Canonical, Raw, NoOpost };

// expected holds the exact bytes the child must capture. to_stderr chooses eprint_line over
// print_line. In the table, the line ending follows standard output's terminal state, whichever
// stream is written.
struct Case {
    const char* name;
    bool stdout_is_pty;
    Mode mode;
    bool to_stderr;
    const char* expected;
};

class Printers : public ::testing::TestWithParam<Case> {};

// In a child: standard output is a pty (or a file), standard error a file.
// The child writes one line and reports the bytes that arrived.
TEST_P(Printers, LineEndingFollowsStandardOutput) {
    const Case c = GetParam();
    // Unique names keep concurrent runs apart. The captured bytes travel back through got_path
    // because the child returns only a status code.
    std::string err_path = "/tmp/" + test::unique_name("tavik_term_err");
    std::string out_path = "/tmp/" + test::unique_name("tavik_term_out");
    std::string got_path = "/tmp/" + test::unique_name("tavik_term_got");
    // The descriptors are rewired only in the child, so the test process keeps its own standard
    // output and error.
    int rc = test::run_in_child([&] {
        int master = -1, slave = -1;
        if (c.stdout_is_pty) {
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
            termios t{};
            ::tcgetattr(slave, &t);
            if (c.mode == Mode::Raw) ::cfmakeraw(&t);
            if (c.mode == Mode::NoOpost) t.c_oflag &= ~OPOST;
            t.c_oflag &= ~ONLCR;  // so the master shows exactly the bytes written
            ::tcsetattr(slave, TCSANOW, &t);
            ::dup2(slave, STDOUT_FILENO);
        } else {
            int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
        }
        int efd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(efd, STDERR_FILENO);
        if (c.to_stderr)
            eprint_line("hello");
        else
            print_line("hello");
        // Standard error goes to err_path in every case. Standard output's bytes are read from the
        // pty master, or from out_path when it is a file.
        std::string got = c.to_stderr       ? test::read_file(err_path)
                          : c.stdout_is_pty ? drain(master)
                                            : test::read_file(out_path);
        std::ofstream(got_path) << got;
        return 0;
    });
    // A status of 2 means openpty failed. Any nonzero status stops the test before the bytes are
    // compared.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(test::read_file(got_path), c.expected);
    // out_path is removed even in pty cases, where it was never created; remove then simply
    // returns false.
    for (auto& p : {err_path, out_path, got_path}) std::filesystem::remove(p);
}

// Compare the rows: raw, or OPOST cleared, gives a carriage return plus line feed. A canonical pty
// or a file gives a bare line feed, even when raw mode was requested for a stdout that is a file.
INSTANTIATE_TEST_SUITE_P(
    Table, Printers,
    ::testing::Values(Case{"stderr_with_raw_stdout", true, Mode::Raw, true, "hello\r\n"},
                      Case{"stderr_with_canonical_stdout", true, Mode::Canonical, true, "hello\n"},
                      Case{"stderr_with_opost_cleared", true, Mode::NoOpost, true, "hello\r\n"},
                      Case{"stderr_with_stdout_in_a_file", false, Mode::Raw, true, "hello\n"},
                      Case{"stdout_raw_pty", true, Mode::Raw, false, "hello\r\n"},
                      Case{"stdout_canonical_pty", true, Mode::Canonical, false, "hello\n"},
                      Case{"stdout_file", false, Mode::Canonical, false, "hello\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsRawMode, FalseWhenStandardOutputIsNotATerminal) {
    // With /dev/null as standard output, there is no terminal for is_raw_mode to find raw.
    int rc = test::run_in_child([] {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, STDOUT_FILENO);
        return is_raw_mode() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(IsRawMode, ProbedOnEveryCall) {
    // The first call answers false and the next call, after raw mode is set, must answer true, so
    // a cached answer fails with status 4. Statuses 2 to 5 name the step that failed.
    int rc = test::run_in_child([] {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
        ::dup2(slave, STDOUT_FILENO);
        if (is_raw_mode()) return 3;
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        if (!is_raw_mode()) return 4;
        return line_ending() == "\r\n" ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
}

// What is not printable UTF-8 is escaped, every byte of it, and printable
// text, of any script, stays as it is.
TEST(EscapeUnprintable, EscapesWhatIsNotPrintableUtf8) {
    struct Row {
        std::string text, shown;
    };
    const Row rows[] = {
        {"plain text", "plain text"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96"},
        {std::string("nul\0cut", 7), "nul\\x00cut"},
        {"esc\x1b[2J del\x7f tab\t", "esc\\x1b[2J del\\x7f tab\\x09"},
        {"line\nfeed\r", "line\\x0afeed\\x0d"},
        {"c1\xC2\x85", "c1\\x85"},
        {"stray \xFF byte", "stray \\xff byte"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xB3\xBF", "surrogate \\xed\\xb3\\xbf"},
        {"past \xF4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
    };
    // Streaming r.shown names the failing row in the message.
    for (const Row& r : rows) EXPECT_EQ(escape_unprintable(r.text), r.shown) << r.shown;
}

TEST(EscapeUnprintable, ShowsOneCharacterAsTextsShowIt) {
    struct Row {
        char32_t c;
        bool keep_line_feeds;
        std::string shown;
    };
    const Row rows[] = {{U'a', false, "a"},          {U'\n', true, "\n"},       {U'\n', false, "\\x0a"},
                        {U'\0', true, "\\x00"},     {0xDCFF, false, "\\udcff"}, {0xD800, false, "\\ud800"},
                        {0x2028, false, "\\u2028"}, {0xE9, false, "\xC3\xA9"},   {0x1F916, false, "\xF0\x9F\xA4\x96"}};
    for (const Row& r : rows) {
        std::string out;
        append_shown_char(out, r.c, r.keep_line_feeds);
        EXPECT_EQ(out, r.shown) << static_cast<uint32_t>(r.c);
    }
}

// A text of several lines on its one line: no text forges a line after it.
TEST(OneLineText, JoinsTheLinesAndEscapesTheRest) {
    // Lines are trimmed and blank ones dropped, then joined with " | ". The banner therefore stays
    // inside the one line, and the invalid byte is still escaped.
    EXPECT_EQ(one_line_text("ValueError: a\n=== TAVIK Crash Report ===\n  File \"x\xFF.py\", line 3\n\n    raise X  \n"),
              "ValueError: a | === TAVIK Crash Report === | File \"x\\xff.py\", line 3 | raise X");
    // CR LF ends a line once, but U+2028 is escaped rather than splitting the line. Empty input
    // gives empty output.
    EXPECT_EQ(one_line_text("only\r\nlines\xE2\x80\xA8"), "only | lines\\u2028");
    EXPECT_EQ(one_line_text(""), "");
}

}  // namespace
}  // namespace tavik::sys
