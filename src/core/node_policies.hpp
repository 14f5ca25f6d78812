// The two small reactions a node declares at registration:
//   Miss        - what a deadline miss of a real-time node does;
//   StalePolicy - what a subscription found stale does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik {

enum class Miss : uint8_t { Warn = 0, Skip = 1, SafeMode = 2, Stop = 3 };

// "warn", "skip", "safe_mode" or "safemode", "stop"; nothing otherwise.
std::optional<Miss> parse_miss(std::string_view text) noexcept;

enum class StalePolicy : uint8_t { Warn = 0, SafeState = 1, Stop = 2 };

// "Warn", "SafeState", "Stop".
std::string_view stale_policy_name(StalePolicy p) noexcept;

}  // namespace tavik
