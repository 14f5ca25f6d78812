// Walking UTF-8 text one code point at a time (sys/utf8.hpp), and Unicode's
// noncharacters.
#pragma once

#include <cstdint>

#include "sys/utf8.hpp"

namespace tavik {

using sys::append_utf8;
using sys::CodePoint;
using sys::decode_utf8;

// Whether `cp` is one of Unicode's 66 noncharacters (U+FDD0..U+FDEF and the
// last two code points of every plane).
constexpr bool is_noncharacter(uint32_t cp) noexcept {
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace tavik
