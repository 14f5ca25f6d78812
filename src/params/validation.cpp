/*
 * Checks one parameter value against its rules in list order. validate_value hands each rule to
 * check, which visits the rule variant with an Overload of one lambda per rule kind; patterns go
 * through check_pattern. Every failure becomes a text built by refuse, with the key and any user
 * text passed through shown. A pattern is compiled again on every check, since nothing is kept
 * between calls.
 */
#include "params/validation.hpp"

#include <fmt/format.h>

// GCC 12 warns inside <regex> about members its own NFA builder initialises.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "core/format.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

using Check = TResult<void>;

// A name or text a program passed, as a refusal shows it: each control
// character escaped, so the refusal's lines are its own.
std::string shown(std::string_view text) { return sys::escape_control_chars(text); }

// Wraps a refusal text as a ValidationError::Other inside a TavikError, the one error form every
// check here returns.
Err<TavikError> refuse(std::string text) { return err(TavikError(ValidationError::Other{std::move(text)})); }

// Merges the lambdas given to it into one callable holding all their call operators, so std::visit
// runs the lambda whose parameter matches the rule held; a rule type with no matching lambda makes
// check fail to compile.
template <class... Ts>
struct Overload : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// ["low", "high"]: each value quoted with backslash escapes.
std::string allowed_list(const std::vector<std::string>& allowed) {
    std::string out = "[";
    for (size_t i = 0; i < allowed.size(); ++i) {
        // A separator goes only between values, so an empty list gives [] and one value gives one
        // quoted entry.
        if (i > 0) out += ", ";
        out += debug_string(allowed[i]);
    }
    return out + "]";
}

// Text counts UTF-8 bytes, so "é" has length 2, and a list counts its elements. Every other value,
// numbers and maps included, counts as 0, so a MinLength rule with a minimum above 0 refuses them.
size_t length_of(const JsonValue& v) {
    if (const auto* s = v.as_string()) return s->size();
    if (const auto* a = v.as_array()) return a->size();
    return 0;
}

Check check_pattern(const std::string& key, const JsonValue& value, const std::string& pattern) {
    const auto* text = value.as_string();
    if (text == nullptr)
        return refuse(fmt::format("Parameter '{}' requires a string value for RegexPattern rule", shown(key)));
    std::regex re;
    // Both compiling and matching can throw regex_error, for example on bad pattern syntax; either
    // case becomes a refusal instead of an exception leaving validate_value.
    try {
        // The polynomial-time matcher: its memory does not grow with the
        // text, so a long value cannot exhaust the stack.
        re.assign(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error& e) {
        return refuse(fmt::format("Invalid regex: {}", e.what()));
    }
    bool found = false;
    try {
        // A match anywhere is enough: pattern "[0-9]" passes "a1b", and only ^ and $ in the
        // pattern constrain the whole text.
        found = std::regex_search(*text, re);
    } catch (const std::regex_error& e) {
        return refuse(fmt::format("Invalid regex: {}", e.what()));
    }
    if (!found)
        return refuse(fmt::format("Parameter '{}' value '{}' does not match pattern '{}'", shown(key), shown(*text),
                                  shown(pattern)));
    return {};
}

Check check(const std::string& key, const JsonValue& value, const ValidationRule& r) {
    // Read once before the visit. It is empty when the value is not numeric, which the three
    // number rules refuse and the other rules ignore.
    const auto number = value.numeric_view();
    return std::visit(
        Overload{
            [&](const rule::MinValue& x) -> Check {
                if (!number)
                    return refuse(fmt::format("Parameter '{}' requires a numeric value for MinValue rule", shown(key)));
                // NaN compares false both ways: it never satisfies a bound.
                if (!(*number >= x.min))
                    return refuse(fmt::format("Parameter '{}' value {} is below minimum {}", shown(key),
                                              short_float(*number), short_float(x.min)));
                return {};
            },
            [&](const rule::MaxValue& x) -> Check {
                if (!number)
                    return refuse(fmt::format("Parameter '{}' requires a numeric value for MaxValue rule", shown(key)));
                if (!(*number <= x.max))
                    return refuse(fmt::format("Parameter '{}' value {} exceeds maximum {}", shown(key),
                                              short_float(*number), short_float(x.max)));
                return {};
            },
            [&](const rule::Range& x) -> Check {
                if (!number)
                    return refuse(fmt::format("Parameter '{}' requires a numeric value for Range rule", shown(key)));
                // Both bounds are inclusive. With min above max no number passes, and NaN fails as
                // it does for MinValue.
                if (!(x.min <= *number && *number <= x.max))
                    return refuse(fmt::format("Parameter '{}' value {} is outside range [{}, {}]", shown(key),
                                              short_float(*number), short_float(x.min), short_float(x.max)));
                return {};
            },
            [&](const rule::RegexPattern& x) -> Check { return check_pattern(key, value, x.pattern); },
            [&](const rule::Enum& x) -> Check {
                const auto* text = value.as_string();
                if (text == nullptr)
                    return refuse(fmt::format("Parameter '{}' requires a string value for Enum rule", shown(key)));
                // The comparison is exact: "Low" does not match an allowed "low", and an empty
                // allowed list refuses every text.
                for (const auto& a : x.allowed)
                    if (a == *text) return {};
                return refuse(fmt::format("Parameter '{}' value '{}' not in allowed values: {}", shown(key),
                                          shown(*text), allowed_list(x.allowed)));
            },
            [&](const rule::MinLength& x) -> Check {
                const size_t n = length_of(value);
                if (n < x.min)
                    return refuse(fmt::format("Parameter '{}' length {} is below minimum {}", shown(key), n, x.min));
                return {};
            },
            [&](const rule::MaxLength& x) -> Check {
                // Unlike MinLength, values that have no length pass here instead of counting as 0.
                if (value.as_string() == nullptr && value.as_array() == nullptr) return {};
                const size_t n = length_of(value);
                if (n > x.max)
                    return refuse(fmt::format("Parameter '{}' length {} exceeds maximum {}", shown(key), n, x.max));
                return {};
            },
            [&](const rule::RequiredKeys& x) -> Check {
                const auto* map = value.as_object();
                // A value that is not a map passes. Keys are checked in list order and the first
                // missing one is named.
                if (map == nullptr) return {};
                for (const auto& k : x.keys)
                    if (!map->contains(k))
                        return refuse(
                            fmt::format("Parameter '{}' missing required key '{}'", shown(key), shown(k)));
                return {};
            },
        },
        r);
}

}  // namespace

TResult<void> validate_value(const std::string& key, const JsonValue& value,
                             const std::vector<ValidationRule>& rules) {
    // An empty rule list runs no check and accepts any value.
    for (const auto& r : rules) TAVIK_TRY_VOID(check(key, value, r));
    return {};
}

}  // namespace tavik
