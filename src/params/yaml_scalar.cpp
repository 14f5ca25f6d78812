/*
 * Types the text of an unquoted scalar by trying, in order, null words, booleans, 0x and 0o
 * integers, signed or unsigned decimal integers, decimal floats and the infinity and NaN words;
 * anything else stays text. is_wide_integer uses the same parse_radix and decimal parsers, so it
 * flags exactly the integer-shaped texts that resolve_plain_scalar cannot hold as an integer.
 * yaml_double_text goes the other way, from a double to text.
 */
#include "params/yaml_scalar.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "params/number_text.hpp"

namespace tavik {
namespace {

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// Builds the value digit by digit, and the guard refuses any step whose result would pass
// UINT64_MAX. Sixteen hex Fs parse, while a seventeenth digit gives nullopt. A digit at or above
// the radix, such as '8' in octal, also gives nullopt.
std::optional<uint64_t> parse_radix(std::string_view digits, unsigned radix) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= radix || v > (UINT64_MAX - d) / radix) return std::nullopt;
        v = v * radix + d;
    }
    return v;
}

bool is_null_word(std::string_view s) { return s.empty() || is_one_of(s, {"~", "null", "Null", "NULL"}); }

}  // namespace

JsonValue resolve_plain_scalar(std::string_view s) {
    if (is_null_word(s)) return JsonValue();
    if (is_one_of(s, {"true", "True", "TRUE"})) return JsonValue(true);
    if (is_one_of(s, {"false", "False", "FALSE"})) return JsonValue(false);
    // The size check keeps a bare "0x" out. A prefixed form that fails to parse, like "0xZZ" or
    // one that overflows, stays text and never reaches the decimal tests.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        if (auto v = parse_radix(s.substr(2), s[1] == 'x' ? 16 : 8)) return JsonValue(*v);
        return JsonValue(std::string(s));
    }
    if (!s.empty() && s.front() == '-') {
        if (auto v = parse_signed_decimal(s)) return JsonValue(*v);
    } else if (auto v = parse_unsigned_decimal(s)) {
        return JsonValue(*v);
    }
    if (is_decimal_float(s)) return JsonValue(decimal_to_double(s));
    std::string_view rest = s;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (is_one_of(rest, {".inf", ".Inf", ".INF"}))
        return JsonValue(s.front() == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
    // Only an unsigned NaN word counts: this line tests s, not rest, so "-.nan" stays text.
    if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return JsonValue(std::numeric_limits<double>::quiet_NaN());
    return JsonValue(std::string(s));
}

bool is_wide_integer(std::string_view s) {
    const auto all_of = [](std::string_view digits, bool (*is_digit)(char)) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
    };
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        const bool hex = s[1] == 'x';
        const std::string_view digits = s.substr(2);
        const auto hex_digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        const auto octal_digit = [](char c) { return c >= '0' && c <= '7'; };
        const bool fits_form = hex ? all_of(digits, hex_digit) : all_of(digits, octal_digit);
        // The digits are already known to be valid here, so a failed parse can only mean overflow.
        return fits_form && !parse_radix(digits, hex ? 16 : 8);
    }
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Requiring at least one digit also keeps s.front() below from reading an empty text.
    if (!all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    // For example, 18446744073709551616 (2^64) is wide, while 18446744073709551615 is not.
    return s.front() == '-' ? !parse_signed_decimal(s) : !parse_unsigned_decimal(s);
}

std::string yaml_double_text(double v) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
    std::string text = debug_float(v);
    const size_t e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    // A mantissa without a point gains ".0" and an unsigned exponent gains '+', so "1e16" becomes
    // "1.0e+16".
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    if (exponent.front() != '-' && exponent.front() != '+') exponent.insert(exponent.begin(), '+');
    return mantissa + "e" + exponent;
}

}  // namespace tavik
