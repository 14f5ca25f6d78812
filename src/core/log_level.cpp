/*
 * Turns TAVIK_LOG_LEVEL into a numeric level held in one process-wide atomic byte. max_level loads
 * that byte and, while it still holds the unread marker, calls init_level, which reads the
 * variable, parses it with parse_level and stores the result.
 */
#include "core/log_level.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/compact.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {
// Outside the level range 0 to 4, so this value can only mean that no level has been stored yet.
constexpr uint8_t kUnread = 255;
// Relaxed: a plain byte that moves once from kUnread to the level read.
std::atomic<uint8_t> g_max_level{kUnread};
constexpr const char* kVar = "TAVIK_LOG_LEVEL";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<uint8_t> parse_level(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // Copied so the letters can be lowered in place; for example "WARN" becomes "warn" and
    // matches.
    std::string w(text);
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (w == "off" || w == "none" || w == "silent") return kLevelOff;
    if (w == "err" || w == "error") return kLevelError;
    if (w == "warn" || w == "warning") return kLevelWarn;
    if (w == "info") return kLevelInfo;
    if (w == "debug" || w == "trace" || w == "all") return kLevelDebug;
    return std::nullopt;
}

uint8_t init_level() {
    uint8_t level = kLevelDefault;
    const char* raw = std::getenv(kVar);
    if (raw != nullptr && compact::check_utf8(raw).valid) {
        if (auto parsed = parse_level(raw)) {
            level = *parsed;
        } else {
            sys::eprint_line(fmt::format(
                "[tlog] {}='{}' not recognised (expected off/error/warn/info/debug) \u2014 using the default", kVar,
                raw));
        }
    }
    // Relaxed is enough because no other data is published with this byte.
    g_max_level.store(level, std::memory_order_relaxed);
    return level;
}

uint8_t max_level() {
    uint8_t level = g_max_level.load(std::memory_order_relaxed);
    return level == kUnread ? init_level() : level;
}

}  // namespace tavik
