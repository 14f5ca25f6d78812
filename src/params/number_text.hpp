// Reading numbers out of configuration text: parameter files and
// TAVIK_PARAM_* values. Locale-independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik {

// A decimal integer: an optional single "+" or "-", then one or more digits,
// nothing else. None when the text has another form or the value does not
// fit the type (a "-" is refused for the unsigned form unless the value is 0).
std::optional<int64_t> parse_signed_decimal(std::string_view s) noexcept;
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) noexcept;

// Whether `s` is a decimal float: [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_decimal_float(std::string_view s) noexcept;

// The nearest double of a text that is_decimal_float accepts; overflow gives
// an infinity, underflow zero.
double decimal_to_double(std::string_view s);

// The environment's reading of a double: a decimal float, or "inf",
// "infinity", "nan" in any letter case with an optional sign.
std::optional<double> parse_env_double(std::string_view s);

}  // namespace tavik
