#include "sys/terminal.hpp"

#include <cstdlib>

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "sys/utf8.hpp"

namespace tavik::sys {

bool is_raw_mode() noexcept {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    termios t{};
    if (::tcgetattr(STDOUT_FILENO, &t) != 0) return false;
    // Either flag being clear counts as raw; a terminal whose attributes cannot be read counts as
    // cooked.
    return (t.c_lflag & ICANON) == 0 || (t.c_oflag & OPOST) == 0;
}

std::string_view line_ending() noexcept { return is_raw_mode() ? "\r\n" : "\n"; }

bool stderr_in_colour() noexcept {
    const char* no_colour = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty does not turn colour off; only a non-empty value does.
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    return ::isatty(STDERR_FILENO) == 1;
}

void write_whole(std::FILE* stream, std::string_view text) noexcept {
    ::flockfile(stream);
    (void)::fwrite_unlocked(text.data(), 1, text.size(), stream);
    (void)::fflush_unlocked(stream);
    ::funlockfile(stream);
}

namespace {
void print_to(std::FILE* stream, std::string_view text) noexcept {
    // The try keeps a bad_alloc from building the line from leaving this noexcept function, which
    // would terminate the process.
    try {
        std::string line;
        // Two spare bytes fit the longer ending, "\r\n", so appending never reallocates.
        line.reserve(text.size() + 2);
        line.append(text);
        line.append(line_ending());
        write_whole(stream, line);
    } catch (...) {
        // Out of memory for the line: nothing sensible to print.
    }
}
}  // namespace

void print_line(std::string_view text) noexcept { print_to(stdout, text); }

void eprint_line(std::string_view text) noexcept { print_to(stderr, text); }

void print_lines(std::span<const std::string> lines) noexcept {
    if (lines.empty()) return;
    try {
        // The ending is probed once for the whole block, so all its lines end alike.
        const std::string_view ending = line_ending();
        std::string block;
        for (const std::string& l : lines) {
            block.append(l);
            block.append(ending);
        }
        write_whole(stdout, block);
    } catch (...) {
        // Out of memory for the lines: nothing sensible to print.
    }
}

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 for
// a byte that does not start a valid sequence.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // The lead byte alone sets the length: C0 to DF gives two, E0 to EF three, F0 and up four, and
    // a continuation byte 80 to BF gives 0.
    size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as invalid.
    if (len == 0 || i + len > s.size()) return 0;
    // 0x7F >> len keeps the lead byte's payload bits. For example, C3 A9 gives (0x03 << 6) | 0x29
    // = 0xE9.
    cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b & 0x3F);
    }
    return len;
}

// C0 controls, DEL, and the C1 range U+0080 to U+009F.
bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The line and paragraph separators, at which Python's splitlines() and many
// viewers break a line.
bool is_line_separator(uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string escape_control_chars(std::string_view text) {
    // A first pass only looks for anything to escape, so text with nothing to change is returned
    // as a plain copy.
    bool any = false;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        if (len != 0 && (is_control(cp) || is_line_separator(cp))) {
            any = true;
            break;
        }
        // An invalid byte moves the scan on by one, so decoding resumes at the next byte.
        i += len == 0 ? 1 : len;
    }
    if (!any) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out.push_back(text[i++]);
            continue;
        }
        if (is_control(cp)) {
            // For example, ESC becomes \x1b, and U+0085 (bytes C2 85) becomes \x85.
            out += fmt::format("\\x{:02x}", cp);
        } else if (is_line_separator(cp)) {
            out += fmt::format("\\u{:04x}", cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Works on the path's native bytes, so a non-UTF-8 name passes through with only its controls
// escaped.
std::string shown_path(const std::filesystem::path& path) { return escape_control_chars(path.native()); }

void append_shown_char(std::string& out, char32_t cp, bool keep_line_feeds) {
    // The line feed is tested first because it is also a control character and would otherwise
    // become \x0a.
    if (cp == U'\n' && keep_line_feeds) {
        out.push_back('\n');
    } else if (is_control(cp)) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<uint32_t>(cp));
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x2028 || cp == 0x2029 || cp > 0x10FFFF) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
        append_utf8(out, static_cast<uint32_t>(cp));
    }
}

std::string escape_unprintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // This is the strict decoder from utf8.hpp, so overlong forms, encoded surrogates and cut
        // sequences come back empty and their bytes are escaped one by one.
        const std::optional<CodePoint> c = decode_utf8(text, i);
        if (!c) {
            // For example, a lone 0xFF byte becomes \xff.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        // keep_line_feeds is left false, so any line feed left here becomes \x0a.
        append_shown_char(out, static_cast<char32_t>(c->value));
        i += c->length;
    }
    return out;
}

std::string one_line_text(std::string_view text) {
    std::string joined;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last piece has no "\n", so the rest is emptied and the loop ends; a trailing "\n"
        // adds no empty line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        // first exists, so find_last_not_of finds a character too. For example, "  File x\r"
        // becomes "File x".
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    // Escaping after joining leaves the " | " separators as they are while still escaping anything
    // inside a line.
    return escape_unprintable(joined);
}

std::string indent_following_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        // Two blanks also follow a final line feed, so a text ending in "\n" ends in "\n  ".
        if (c == '\n') out += "  ";
    }
    return out;
}

}  // namespace tavik::sys
