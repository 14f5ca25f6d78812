// Text fields of fixed-layout records: a byte array [u8; N] holding UTF-8 bytes
// followed by a zero byte (a text of exactly N bytes has no terminator).
//
// Writers copy at most N - 1 bytes, cut at a UTF-8 character boundary (a
// character that does not fit is left out whole), and zero every following
// byte, so a written text is always terminated. Readers take the bytes before
// the first zero byte, or all N.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::msg {

// Stores `text` into `field` by the writer rule.
void write_text(std::span<uint8_t> field, std::string_view text) noexcept;

// The bytes before the first zero byte, or all of them.
std::string_view text_bytes(std::span<const uint8_t> field) noexcept;

// Lossy reading: every invalid UTF-8 sequence becomes U+FFFD.
std::string read_text_lossy(std::span<const uint8_t> field);

// Strict reading: nothing when the bytes are not valid UTF-8.
std::optional<std::string_view> read_text_strict(std::span<const uint8_t> field) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavik::msg
