// Whole-line console output that stays aligned under raw-mode terminals.
//
// A full-screen tool may switch the terminal to raw mode, where "\n" moves
// down without returning to the first column. The printers end each line with
// "\r\n" then, and "\n" otherwise. The probe always examines standard output
// (descriptor 1), also for lines written to standard error, and is repeated on
// every call: nothing is cached.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavik::sys {

// True when descriptor 1 is a terminal whose attributes can be read and whose
// ICANON (local modes) or OPOST (output modes) flag is clear.
bool is_raw_mode() noexcept;

// "\r\n" when is_raw_mode(), else "\n".
std::string_view line_ending() noexcept;

// True when lines written to standard error may carry colour codes:
// descriptor 2 is a terminal and NO_COLOR is unset or empty. Probed on every
// call, like the raw mode.
bool stderr_in_colour() noexcept;

// Writes `text` as it is to `stream` in one write under the stream's lock,
// then flushes. Failures are ignored.
void write_whole(std::FILE* stream, std::string_view text) noexcept;

// `text` and the line ending as one write to standard output / standard error.
void print_line(std::string_view text) noexcept;
void eprint_line(std::string_view text) noexcept;

// Each of `lines` followed by the line ending, all as one write to standard
// output (none for no lines): many threads printing a few lines each take
// the stream's lock once each.
void print_lines(std::span<const std::string> lines) noexcept;

// The text unchanged when it holds no control character and no line or
// paragraph separator; otherwise a copy in which every character below U+0020
// or from U+007F to U+009F becomes "\x" and two lower-case hexadecimal digits,
// and U+2028 and U+2029 become "\u2028" and "\u2029". Invalid UTF-8 bytes are
// copied as they are. A name read from a file or given by a program goes through it
// before it is shown in a line or an error text, so that it cannot move the
// cursor, forge a line or cut a text short at a NUL.
std::string escape_control_chars(std::string_view text);
// A path as texts show it: escape_control_chars of its bytes.
std::string shown_path(const std::filesystem::path& path);

// Appends the character `cp` to `out` as a text that must be read whole
// shows it: a control character (NUL too) as "\x" and two lower-case
// hexadecimal digits, a surrogate (half of a pair, never a character of its
// own: a byte of a file name that was not UTF-8, as Python holds it) or the
// line or paragraph separator (U+2028, U+2029, which Python's splitlines()
// and many viewers break lines at) as "\u" and four (a value past U+10FFFF,
// which is no character, as "\u" and its digits), any other character in
// UTF-8. A line feed stays one when `keep_line_feeds`.
void append_shown_char(std::string& out, char32_t cp, bool keep_line_feeds = false);

// `text` with every character shown as append_shown_char shows it and every
// byte that is not part of a valid UTF-8 sequence (a stray byte, an overlong
// or cut sequence, an encoded surrogate) as "\x" and two digits: printable
// UTF-8 on one line, read as it was written, whatever `text` held.
std::string escape_unprintable(std::string_view text);

// A text of several lines (a failure with its traceback) on one line: its
// lines, each without the white space around it (empty ones left out),
// joined by " | ", then escape_unprintable. A line that shows it cannot be
// followed by a line the text forged.
std::string one_line_text(std::string_view text);

// A text of several lines (a failure with its traceback) as a line's words
// after which it is printed keep it: every line after its first begins with
// two blanks more, so that none of them can read as a line of its own (a
// report's header, a line of the scheduler's).
std::string indent_following_lines(std::string_view text);

}  // namespace tavik::sys
