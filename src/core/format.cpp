#include "core/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavik {

namespace {

// A finite float as its shortest round-trip decimal digits: the value is
// 0.d1d2...dn x 10^point (so `point` digits stand before the decimal point).
struct Digits {
    bool negative = false;
    std::string digits;
    int point = 0;
};

// std::to_chars in scientific form gives the shortest round-trip digits
// ("-1.2345e+25"); take them apart into digits and decimal point position.
template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold any float or double in scientific form
    std::string_view s(buf, static_cast<size_t>(end - buf));
    Digits d;
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string_view mantissa = s.substr(0, e);
    for (char c : mantissa)
        if (c != '.') d.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = s.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    d.point = exponent + 1;
    return d;
}

// Plain notation; `min_fraction` forces ".0" on whole values.
std::string plain(const Digits& d, bool min_fraction) {
    std::string out;
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.point - n), '0');
        if (min_fraction) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(d.point));
    }
    return out;
}

// Exponent notation: 1e16, 1.5e-7; with `padded_sign`, as {fmt} writes it,
// the exponent signed and of at least two digits: 1e+16, 1.5e-07.
std::string exponent_form(const Digits& d, bool padded_sign = false) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits.front());
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    const int exponent = d.point - 1;
    if (!padded_sign) return out + std::to_string(exponent);
    out.push_back(exponent < 0 ? '-' : '+');
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    if (magnitude.size() < 2) out.push_back('0');
    return out + magnitude;
}

// NaN and the infinities, which have no digits.
template <class F>
bool non_finite(F v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

template <class F>
std::string display_impl(F v) {
    std::string out;
    if (non_finite(v, out)) return out;
    return plain(shortest_digits(v), false);
}

template <class F>
std::string debug_impl(F v) {
    std::string out;
    if (non_finite(v, out)) return out;
    const F a = std::fabs(v);
    if ((a != F(0) && a < F(1e-4)) || a >= F(1e16)) return exponent_form(shortest_digits(v));
    return plain(shortest_digits(v), true);
}

}  // namespace

std::string short_float(double v) {
    std::string out;
    if (non_finite(v, out)) return out;
    const double a = std::fabs(v);
    if ((a != 0.0 && a < 1e-4) || a >= 1e16) return exponent_form(shortest_digits(v), true);
    return plain(shortest_digits(v), false);
}

std::string rounded_float(double v, int significant) {
    if (!std::isfinite(v)) return short_float(v);
    significant = std::clamp(significant, 1, 17);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, significant - 1);
    if (ec != std::errc{}) return short_float(v);
    *end = '\0';
    return short_float(std::strtod(buf, nullptr));
}

std::string fixed_decimal(double v, int precision) {
    std::string out;
    if (non_finite(v, out)) return out;
    precision = std::max(precision, 0);
    // The decimal v reads as, 0.d1d2...dn x 10^point, cut after the digit of
    // the last place shown and rounded up (in magnitude) when the first digit
    // cut is 5 or more: a tie goes away from zero.
    Digits d = shortest_digits(v);
    const int keep = d.point + precision;
    if (keep < static_cast<int>(d.digits.size())) {
        const bool up = keep >= 0 && d.digits[static_cast<size_t>(keep)] >= '5';
        d.digits.resize(static_cast<size_t>(std::max(keep, 0)));
        if (up) {
            int i = keep - 1;
            for (; i >= 0 && d.digits[static_cast<size_t>(i)] == '9'; --i) d.digits[static_cast<size_t>(i)] = '0';
            if (i >= 0) {
                d.digits[static_cast<size_t>(i)] += 1;
            } else {
                d.digits.insert(d.digits.begin(), '1');
                d.point += 1;
            }
        }
    }
    // The digit at position k of the decimal (0 before the digits or after).
    const auto digit = [&](int k) {
        return k >= 0 && k < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(k)] : '0';
    };
    if (d.negative) out.push_back('-');
    if (d.point <= 0) out.push_back('0');
    for (int k = 0; k < d.point; ++k) out.push_back(digit(k));
    if (precision > 0) out.push_back('.');
    for (int k = d.point; k < d.point + precision; ++k) out.push_back(digit(k));
    return out;
}

std::string fixed_or_short(double v, int precision) {
    const double a = std::fabs(v);
    if (v == 0.0 || (a >= std::pow(10.0, -std::max(precision, 0)) && a < 1e9)) return fixed_decimal(v, precision);
    return short_float(v);
}

std::string ms_or_duration(std::chrono::nanoseconds d, int precision) {
    const int64_t ns = d.count();
    const double lowest_ns = precision < 0 ? 1e3 : 1e6 * std::pow(10.0, -precision);
    const double a = std::fabs(static_cast<double>(ns));
    if (ns == 0 || (a >= lowest_ns && a < 1e11)) {
        const double ms = static_cast<double>(ns) / 1e6;
        return (precision < 0 ? display_float(ms) : fixed_decimal(ms, precision)) + "ms";
    }
    // Long ones in seconds to six digits, as the milliseconds are shown to a
    // fraction of the value; short ones in whole nanoseconds, exactly.
    if (a >= 1e11) return rounded_float(static_cast<double>(ns) / 1e9, 6) + "s";
    return format_duration(d);
}

std::string format_duration(std::chrono::nanoseconds d) {
    const int64_t count = d.count();
    // Magnitude as unsigned, so the most negative value has one too.
    const uint64_t ns = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    std::string out = count < 0 ? "-" : "";

    uint64_t integer = ns;
    uint64_t fraction = 0;
    int fraction_width = 0;
    const char* unit = "ns";
    if (ns >= 1'000'000'000) {
        integer = ns / 1'000'000'000;
        fraction = ns % 1'000'000'000;
        fraction_width = 9;
        unit = "s";
    } else if (ns >= 1'000'000) {
        integer = ns / 1'000'000;
        fraction = ns % 1'000'000;
        fraction_width = 6;
        unit = "ms";
    } else if (ns >= 1'000) {
        integer = ns / 1'000;
        fraction = ns % 1'000;
        fraction_width = 3;
        unit = "\u00b5s";
    }
    out += std::to_string(integer);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, static_cast<size_t>(fraction_width) - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out.push_back('.');
        out += digits;
    }
    out += unit;
    return out;
}

std::string display_float(double v) { return display_impl(v); }
std::string display_float(float v) { return display_impl(v); }
std::string debug_float(double v) { return debug_impl(v); }
std::string debug_float(float v) { return debug_impl(v); }

std::string fixed_float(double v, int precision) {
    std::string out;
    if (non_finite(v, out)) return out;
    if (precision < 0) precision = 0;
    // Room for the 309 integer digits of the largest double, sign, point and
    // the requested fraction. to_chars with a precision prints the exact
    // binary value rounded half to even, as "{:.N}" must.
    out.resize(static_cast<size_t>(precision) + 320);
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, precision);
    if (ec != std::errc{}) return {};
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

std::string debug_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [](uint32_t v) {
        std::string h;
        do {
            h.insert(h.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        return h;
    };

    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u{" + hex(c) + "}";
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A multi-byte sequence: copy it when valid, escape the C1 controls
        // (U+0080..U+009F, encoded C2 80..C2 9F), and show stray bytes as \x...
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool valid = len > 1 && c < 0xF5 && c != 0xC0 && c != 0xC1 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid && len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (valid && len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!valid) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            ++i;
            continue;
        }
        if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += "\\u{" + hex(static_cast<unsigned char>(s[i + 1])) + "}";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace tavik
