/*
 * Converts a miss policy from text and names a stale policy; unknown text (case matters) gives no
 * Miss, and an out-of-range StalePolicy gives "Warn".
 */
#include "core/node_policies.hpp"

namespace tavik {

std::optional<Miss> parse_miss(std::string_view text) noexcept {
    if (text == "warn") return Miss::Warn;
    if (text == "skip") return Miss::Skip;
    if (text == "safe_mode" || text == "safemode") return Miss::SafeMode;
    if (text == "stop") return Miss::Stop;
    return std::nullopt;
}

std::string_view stale_policy_name(StalePolicy p) noexcept {
    switch (p) {
        case StalePolicy::Warn: return "Warn";
        case StalePolicy::SafeState: return "SafeState";
        case StalePolicy::Stop: return "Stop";
    }
    return "Warn";
}

}  // namespace tavik
