/*
 * Builds the display texts of decoding failures, checks UTF-8 and converts single Unicode scalars
 * to and from UTF-8 for the compact Writer and Reader. check_utf8 walks the input one character at
 * a time and reports where the first bad sequence starts and how long it is. Reader::character and
 * Reader::string both rely on it, so a char and a string reject the same bytes. On any failure the
 * Reader's sticky error is set and a zero value is returned.
 */
#include "core/compact.hpp"

#include <fmt/format.h>

namespace tavik::compact {

std::string early_end_text() { return "io error: failed to fill whole buffer"; }

std::string bad_bool_text(uint8_t byte) {
    return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte);
}

std::string bad_tag_text(uint8_t tag) { return fmt::format("tag for enum is not valid, found {}", tag); }

std::string bad_utf8_text(size_t valid_up_to, std::optional<size_t> error_len) {
    if (error_len)
        return fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}", *error_len,
                           valid_up_to);
    return fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string bad_char_text() { return "char is not valid"; }

std::string bad_variant_text(uint32_t index, uint32_t variant_count) {
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variant_count);
}

namespace {

// Sequence length announced by a leading byte; 0 for a byte that cannot lead.
size_t utf8_width(uint8_t b) noexcept {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could lead only overlong two-byte forms, so two-byte leads start at 0xC2, and
    // leads above 0xF4 would encode past U+10FFFF; continuation bytes 0x80 to 0xBF also return 0.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte after a leading byte: it excludes overlong
// forms, surrogates and values above U+10FFFF.
bool second_byte_ok(uint8_t lead, uint8_t b) noexcept {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return is_continuation(b);
    }
}

}  // namespace

Utf8Check check_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const size_t width = utf8_width(lead);
        // A stray continuation byte or a forbidden lead is an invalid sequence of exactly one byte
        // at i.
        if (width == 0) return {false, i, 1};
        // The invalid sequence is the longest prefix that could still have
        // begun a valid character; the input ending inside one is reported
        // as incomplete (no length).
        for (size_t k = 1; k < width; ++k) {
            // E2 82 at the very end of the input: k is 2 and i + 2 reaches n, so the error is
            // incomplete with no length.
            if (i + k >= n) return {false, i, std::nullopt};
            const bool ok = k == 1 ? second_byte_ok(lead, p[i + k]) : is_continuation(p[i + k]);
            // The invalid sequence is the lead plus the k - 1 accepted bytes; E0 80 fails at k 1,
            // giving length 1.
            if (!ok) return {false, i, k};
        }
        i += width;
    }
    return {true, n, std::nullopt};
}

void Writer::character(char32_t c) {
    // Replacing first keeps every output valid UTF-8 that Reader::character accepts.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        u8(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        u8(static_cast<uint8_t>(0xC0 | (c >> 6)));
        u8(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        u8(static_cast<uint8_t>(0xE0 | (c >> 12)));
        u8(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        u8(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
        u8(static_cast<uint8_t>(0xF0 | (c >> 18)));
        u8(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        u8(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        u8(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
}

char32_t Reader::character() {
    const uint8_t lead = u8();
    if (!ok()) return 0;
    const size_t width = utf8_width(lead);
    if (width == 0) {
        fail(bad_char_text());
        return 0;
    }
    if (width == 1) return lead;
    uint8_t buf[4] = {lead, 0, 0, 0};
    bytes_raw(buf + 1, width - 1);
    if (!ok()) return 0;
    // Validation rejects overlong forms, surrogates and values past U+10FFFF that the lead's width
    // alone lets through.
    if (!check_utf8(std::string_view(reinterpret_cast<const char*>(buf), width)).valid) {
        fail(bad_char_text());
        return 0;
    }
    // Keeps the lead's payload bits (mask 0x1F, 0x0F or 0x07); C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    char32_t c = lead & (0xFF >> (width + 1));
    for (size_t k = 1; k < width; ++k) c = (c << 6) | (buf[k] & 0x3F);
    return c;
}

std::string Reader::string() {
    // Each byte of the text is one byte of input: the count is checked
    // against what remains before the text is built.
    const uint64_t n = count(1);
    if (!ok()) return {};
    // count(1) guarantees n bytes remain, so the text is viewed in place and validated before any
    // byte is consumed.
    std::string_view text(reinterpret_cast<const char*>(position()), static_cast<size_t>(n));
    const Utf8Check check = check_utf8(text);
    if (!check.valid) {
        fail(bad_utf8_text(check.valid_up_to, check.error_len));
        return {};
    }
    std::string out(text);
    // Reading into out advances the reader past the validated text.
    bytes_raw(out.data(), out.size());
    return out;
}

std::vector<uint8_t> Reader::byte_string() {
    const uint64_t n = count(1);
    std::vector<uint8_t> out;
    // On a failed count nothing more is read and an empty vector is returned.
    if (ok()) bytes_into(out, n);
    return out;
}

}  // namespace tavik::compact
