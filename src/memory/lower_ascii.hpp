// ASCII lower-casing for matching names of element types and devices.
//
// Full Unicode lower-casing maps no character outside ASCII onto the letters
// of those names (the Kelvin sign's "k" appears in none of them), so ASCII
// lower-casing accepts and refuses exactly the same texts.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tavik
