#include "scheduling/discovery/node_name.hpp"

#include <fmt/format.h>

namespace tavik {

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 for
// a byte that does not start a valid sequence.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b & 0x3F);
    }
    return len;
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string escape_control_chars(std::string_view text) {
    bool any = false;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        if (len != 0 && is_control(cp)) {
            any = true;
            break;
        }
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
            out += fmt::format("\\x{:02x}", cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::optional<std::string> validate_node_name(std::string_view name) {
    if (name.empty()) return std::string("node name must not be empty");
    if (name.size() >= 256) return fmt::format("node name too long ({} chars, max 255)", name.size());
    if (name.find("..") != std::string_view::npos) return std::string("node name must not contain '..'");
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return fmt::format("node name '{}' contains invalid characters (allowed: a-z A-Z 0-9 _ - .)", name);
    }
    return std::nullopt;
}

}  // namespace tavik
