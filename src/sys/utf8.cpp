/*
 * Decodes and encodes single UTF-8 code points. decode_utf8 accepts only the shortest form of a
 * Unicode scalar value and returns it with its byte length. append_utf8 writes one to four bytes
 * for a value, choosing the count by its range.
 */
#include "sys/utf8.hpp"

namespace tavik::sys {

std::optional<CodePoint> decode_utf8(std::string_view s, size_t at) noexcept {
    if (at >= s.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return CodePoint{c, 1};
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and up could only
    // start values past U+10FFFF, so they are refused at once.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return std::nullopt;
    }
    // Comparing against the remaining count means at + len is never computed.
    if (s.size() - at < len) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[at + k]);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Rejects overlong three- and four-byte forms, values past U+10FFFF, and surrogates. For
    // example, E0 80 80 decodes to 0, which is below 0x800, so it is refused.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return CodePoint{cp, len};
}

// No value is refused; its range alone picks the byte count. For example, 0xE9 gives C3 A9 and
// 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace tavik::sys
