/*
 * Checks the name against each rule in turn and returns the first reason it fails, or nothing when
 * it passes every check.
 */
#include "scheduling/discovery/node_name.hpp"

#include <fmt/format.h>

namespace tavik {

std::optional<std::string> validate_node_name(std::string_view name) {
    if (name.empty()) return std::string("node name must not be empty");
    if (name.size() >= 256) return fmt::format("node name too long ({} chars, max 255)", name.size());
    // Each dot is allowed on its own, but a run of two is refused, so "a.b" passes while "a..b"
    // fails here.
    if (name.find("..") != std::string_view::npos) return std::string("node name must not contain '..'");
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return fmt::format("node name '{}' contains invalid characters (allowed: a-z A-Z 0-9 _ - .)", name);
    }
    return std::nullopt;
}

}  // namespace tavik
