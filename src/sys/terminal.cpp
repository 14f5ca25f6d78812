#include "sys/terminal.hpp"

#include <cstdlib>

#include <termios.h>
#include <unistd.h>

#include <string>

namespace tavik::sys {

bool is_raw_mode() noexcept {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    termios t{};
    if (::tcgetattr(STDOUT_FILENO, &t) != 0) return false;
    return (t.c_lflag & ICANON) == 0 || (t.c_oflag & OPOST) == 0;
}

std::string_view line_ending() noexcept { return is_raw_mode() ? "\r\n" : "\n"; }

bool stderr_in_colour() noexcept {
    const char* no_colour = std::getenv("NO_COLOR");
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
    try {
        std::string line;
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

}  // namespace tavik::sys
