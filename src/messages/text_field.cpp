#include "messages/text_field.hpp"

#include <algorithm>
#include <cstring>

#include "core/compact.hpp"

namespace tavik::msg {
namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void write_text(std::span<uint8_t> field, std::string_view text) noexcept {
    if (field.empty()) return;
    size_t n = std::min(text.size(), field.size() - 1);
    // A cut never splits a character: when the first byte left out continues
    // a character, that character is left out whole (at most 3 bytes back,
    // as far as a UTF-8 character reaches).
    for (int back = 0; n < text.size() && n > 0 && back < 3 && is_continuation(text[n]); ++back) --n;
    if (n) std::memcpy(field.data(), text.data(), n);
    std::memset(field.data() + n, 0, field.size() - n);
}

std::string_view text_bytes(std::span<const uint8_t> field) noexcept {
    const auto* begin = reinterpret_cast<const char*>(field.data());
    const void* zero = std::memchr(begin, 0, field.size());
    const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : field.size();
    return {begin, n};
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const compact::Utf8Check check = compact::check_utf8(bytes);
        if (check.valid) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, check.valid_up_to);
        out += kReplacement;
        // An incomplete sequence at the end is replaced once and ends the text.
        if (!check.error_len) break;
        bytes.remove_prefix(check.valid_up_to + *check.error_len);
    }
    return out;
}

std::string read_text_lossy(std::span<const uint8_t> field) { return utf8_lossy(text_bytes(field)); }

std::optional<std::string_view> read_text_strict(std::span<const uint8_t> field) noexcept {
    const std::string_view bytes = text_bytes(field);
    if (!compact::check_utf8(bytes).valid) return std::nullopt;
    return bytes;
}

}  // namespace tavik::msg
