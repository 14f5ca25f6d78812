// Renders a generic payload as compact JSON for log lines.
//
// A payload that is UTF-8 and, as a whole, one JSON text (surrounding white
// space allowed, fewer than 128 nested levels) renders as that value; else a
// payload that starts with one complete MessagePack value (fewer than 1024
// nested levels, bytes after it ignored) that JSON can hold (text map keys,
// arrays, text, numbers, booleans, nil) renders as that value. Objects print
// with their keys in ascending byte order and no spaces. Non-finite floats
// render as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavik::msg {

inline constexpr size_t kJsonNestingLimit = 128;
inline constexpr size_t kMessagePackNestingLimit = 1024;

std::optional<std::string> render_json_text(std::span<const uint8_t> payload);
std::optional<std::string> render_messagepack(std::span<const uint8_t> payload);

// JSON text first, then MessagePack.
std::optional<std::string> render_payload(std::span<const uint8_t> payload);

}  // namespace tavik::msg
