/*
 * Maps endpoint texts to TelemetryEndpoint alternatives and strips repeated scheme prefixes.
 */
#include "scheduling/telemetry/telemetry_endpoint.hpp"

namespace tavik {

std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) noexcept {
    // Without this guard an empty prefix would match forever and the loop would never advance.
    if (prefix.empty()) return text;
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

TelemetryEndpoint TelemetryEndpoint::from_string(std::string_view text) {
    if (text.empty() || text == "disabled") return {Disabled{}};
    if (text == "local" || text == "stdout") return {Stdout{}};
    if (text.starts_with("file://")) return {File{std::string(strip_repeated_prefix(text, "file://"))}};
    if (text.starts_with("/")) return {File{std::string(text)}};
    if (text.starts_with("udp://")) return {Udp{std::string(strip_repeated_prefix(text, "udp://"))}};
    if (text.starts_with("http://") || text.starts_with("https://")) return {Http{std::string(text)}};
    return {File{std::string(text)}};
}

}  // namespace tavik
