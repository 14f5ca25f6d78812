/*
 * Reads numbers from configuration text without depending on the locale. The integer parsers split
 * off the sign with take_sign, then magnitude accumulates digits against a limit that depends on
 * the sign, rejecting overflow before it occurs. is_decimal_float scans the accepted float grammar
 * by hand, and decimal_to_double converts text in the "C" locale, so a process locale that uses a
 * comma does not change the result. parse_env_double adds the words inf, infinity and nan.
 */
#include "params/number_text.hpp"

#include <locale.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "params/kept_locale.hpp"

namespace tavik {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Splits an optional sign off `s`; true when it was "-".
bool take_sign(std::string_view& s) noexcept {
    // Only one sign character is removed, so "+-5" leaves "-5", which magnitude then rejects.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const bool negative = s.front() == '-';
        s.remove_prefix(1);
        return negative;
    }
    return false;
}

// The magnitude of a run of digits, none when empty, not all digits or above `limit`.
std::optional<uint64_t> magnitude(std::string_view digits, uint64_t limit) noexcept {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // The check v <= (limit - d) / 10 keeps v * 10 + d within the limit without overflowing;
        // with limit 9223372036854775807 and v 922337203685477580, d = 7 passes (bound …580) and d
        // = 8 fails (bound …579).
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool equals_lower(std::string_view s, std::string_view lower) noexcept {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<int64_t> parse_signed_decimal(std::string_view s) noexcept {
    const bool negative = take_sign(s);
    // The negative limit is one larger, so "-9223372036854775808" fits.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    auto m = magnitude(s, limit);
    if (!m) return std::nullopt;
    // Negating in unsigned arithmetic turns 2^63 into INT64_MIN without signed overflow.
    return negative ? static_cast<int64_t>(uint64_t{0} - *m) : static_cast<int64_t>(*m);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) noexcept {
    const bool negative = take_sign(s);
    auto m = magnitude(s, UINT64_MAX);
    // "-0" is accepted as 0, while "-1" is refused.
    if (!m || (negative && *m != 0)) return std::nullopt;
    return m;
}

bool is_decimal_float(std::string_view s) noexcept {
    // The sign is dropped because only the form is checked here.
    take_sign(s);
    size_t i = 0;
    size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one mantissa digit is required, so "5." and ".5" pass while "." and "" fail.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent marker without digits, as in "1e" or "1e+", fails.
        if (exp_digits == 0) return false;
    }
    // Any trailing character, as in "1.5f" or "1 ", fails.
    return i == s.size();
}

double decimal_to_double(std::string_view s) {
    // strtod in the "C" locale: the decimal point is always ".", and an
    // out-of-range value gives an infinity or zero.
    static constinit std::atomic<locale_t> kept{nullptr};
    // When no "C" locale is obtained, the code falls back to plain strtod, which follows the
    // process locale.
    const locale_t c_locale = kept_locale(kept, LC_ALL_MASK, "C");
    // The copy gives strtod a null-terminated string.
    const std::string text(s);
    return c_locale != static_cast<locale_t>(nullptr) ? ::strtod_l(text.c_str(), nullptr, c_locale)
                                                      : std::strtod(text.c_str(), nullptr);
}

std::optional<double> parse_env_double(std::string_view s) {
    // Words such as "inf" fail the decimal check and fall through to the checks below.
    if (is_decimal_float(s)) return decimal_to_double(s);
    std::string_view rest = s;
    const bool negative = take_sign(rest);
    // The sign only applies to infinity; "-nan" is accepted but gives the same std::nan.
    if (equals_lower(rest, "inf") || equals_lower(rest, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_lower(rest, "nan")) return std::nan("");
    // Any other text, including hexadecimal or surrounding whitespace, gives none.
    return std::nullopt;
}

}  // namespace tavik
