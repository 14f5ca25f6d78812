// Walking UTF-8 text one code point at a time, and writing code points back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::sys {

struct CodePoint {
    uint32_t value;
    size_t length;  // bytes of its encoding, 1 to 4
};

// The code point that starts at byte `at` of `s`; none when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates, values above
// U+10FFFF and cut sequences are refused).
std::optional<CodePoint> decode_utf8(std::string_view s, size_t at) noexcept;

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace tavik::sys
