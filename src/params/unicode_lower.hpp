// Full Unicode lower-casing of UTF-8 text (the default, language-independent
// case mapping: the special mappings and the final-sigma context included).
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// `text` (valid UTF-8) in lower case: each code point by its simple lower-case
// mapping, except U+0130 (capital I with dot above), which becomes "i" and
// U+0307 (combining dot above), and U+03A3 (capital sigma), which becomes the
// final form U+03C2 at the end of a word (after a cased letter and not before
// one, case-ignorable marks and punctuation skipped) and U+03C3 elsewhere:
// "İX" gives "i̇x", "ΟΔΟΣ" gives "οδος".
std::string unicode_lower(std::string_view text);

}  // namespace tavik
