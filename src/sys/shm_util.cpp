/*
 * Four independent helpers with no shared state: a recursive byte count of a directory tree, a
 * compact binary-unit size text, a lenient on/off flag parser, and a UTF-8 well-formedness check.
 */
#include "sys/shm_util.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "sys/dir_handle.hpp"

namespace tavik::sys {

uint64_t dir_size_bytes(const std::filesystem::path& path) noexcept {
    try {
        auto dir = DirHandle::open_nofollow(path);
        if (!dir.ok()) return 0;
        uint64_t total = 0;
        while (auto e = dir->next()) {
            auto p = path / e->name;
            struct stat st {};
            // stat follows links, so a link to a regular file adds its target's size; an entry
            // that vanished or cannot be examined is skipped.
            if (::stat(p.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode) && e->type != EntryType::Symlink) {
                // A link to a directory is not descended into: the tree may
                // loop back on itself, and deleting the tree keeps its target.
                total += dir_size_bytes(p);
            }
        }
        return total;
    } catch (...) {
        // Any exception discards the partial total and yields 0, the same as an unopenable
        // directory.
        return 0;
    }
}

std::string format_bytes_compact(uint64_t bytes) {
    constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    const double b = static_cast<double>(bytes);
    // Each unit is chosen by the raw integer, so 1023 gives "1023 B" and 1536 gives 1536/1024 =
    // "1.5 KB".
    if (bytes < KiB) return fmt::format("{} B", bytes);
    if (bytes < MiB) return fmt::format("{:.1f} KB", b / KiB);
    if (bytes < GiB) return fmt::format("{:.1f} MB", b / MiB);
    return fmt::format("{:.1f} GB", b / GiB);
}

std::optional<bool> parse_bool_flag(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::nullopt;
    // Empty or all-whitespace input has already returned none; otherwise "  Yes\n" trims to "Yes",
    // lowers to "yes" and gives true.
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte's pattern gives the length and its payload bits; a stray continuation byte
        // or 0xF8 and above falls to the else and fails.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The table, indexed by length, is the smallest code point each length may encode; C0 80
        // decodes to 0, below 0x80, so this overlong form is rejected.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace tavik::sys
