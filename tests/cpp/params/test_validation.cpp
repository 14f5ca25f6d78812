// Validation rules: which values each rule accepts, and the exact text of
// every refusal.
#include <gtest/gtest.h>

#include <limits>

#include "params/validation.hpp"

namespace tavik {
namespace {

using Array = JsonValue::Array;
using Object = JsonValue::Object;

// One table row: the rules applied in order to a value, and the refusal text expected after the
// "Invalid input: " prefix. An empty message means the value must be accepted.
struct RuleCase {
    std::vector<ValidationRule> rules;
    JsonValue value;
    std::string message;  // empty: accepted
};

// Parameterised over RuleCase, so every instantiation below runs the one Message check.
class Validation : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Validation, Message) {
    const auto& c = GetParam();
    // validate_value always receives the fixed name "k", so every expected message quotes 'k' as
    // the parameter.
    auto r = validate_value("k", c.value, c.rules);
    if (c.message.empty()) {
        // On an unexpected refusal, the error text is streamed into the failure report, so the
        // rule and value that failed are visible.
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return;
    }
    // ASSERT rather than EXPECT, because the checks that follow read r.error(), which holds a
    // value only on a refusal.
    ASSERT_FALSE(r.ok());
    // A refusal must be of kind InvalidInput, its full text must be the kind's prefix plus the
    // table message, and it must carry no help text.
    EXPECT_EQ(r.error().kind(), TavikError::Kind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "Invalid input: " + c.message);
    EXPECT_FALSE(r.error().help().has_value());
}

// Numeric bounds are inclusive: Range{0, 10} accepts both 0 and 10. MinValue, MaxValue and Range
// refuse strings such as "5" and booleans with a type message instead of converting them. Reversed
// bounds like Range{5, 1} are not swapped, so 3 is refused. Numbers are printed in shortest form:
// 1e-7 prints as 1e-07, and uint64 max prints as 1.8446744073709552e+19 once it is compared as a
// double, which still passes MaxValue{1e21}.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Validation,
    ::testing::Values(
        RuleCase{{}, JsonValue(), ""},
        RuleCase{{rule::MinValue{0}}, JsonValue(int64_t{-1}), "Parameter 'k' value -1 is below minimum 0"},
        RuleCase{{rule::MinValue{0}}, JsonValue(0.0), ""},
        RuleCase{{rule::MinValue{0.3}}, JsonValue(0.25), "Parameter 'k' value 0.25 is below minimum 0.3"},
        RuleCase{{rule::MinValue{0}}, JsonValue("5"), "Parameter 'k' requires a numeric value for MinValue rule"},
        RuleCase{{rule::MaxValue{100}}, JsonValue(101), "Parameter 'k' value 101 exceeds maximum 100"},
        RuleCase{{rule::MaxValue{100}}, JsonValue("5"), "Parameter 'k' requires a numeric value for MaxValue rule"},
        RuleCase{{rule::MaxValue{1e21}}, JsonValue(std::numeric_limits<uint64_t>::max()), ""},
        RuleCase{{rule::MaxValue{1e19}}, JsonValue(std::numeric_limits<uint64_t>::max()),
                 "Parameter 'k' value 1.8446744073709552e+19 exceeds maximum 1e+19"},
        RuleCase{{rule::MaxValue{1e-7}}, JsonValue(1.0), "Parameter 'k' value 1 exceeds maximum 1e-07"},
        RuleCase{{rule::MaxValue{0}}, JsonValue(1e21), "Parameter 'k' value 1e+21 exceeds maximum 0"},
        RuleCase{{rule::Range{0, 10}}, JsonValue(0), ""}, RuleCase{{rule::Range{0, 10}}, JsonValue(10), ""},
        RuleCase{{rule::Range{0, 10}}, JsonValue(10.5), "Parameter 'k' value 10.5 is outside range [0, 10]"},
        RuleCase{{rule::Range{5, 1}}, JsonValue(3), "Parameter 'k' value 3 is outside range [5, 1]"},
        RuleCase{{rule::Range{0, 1}}, JsonValue(true), "Parameter 'k' requires a numeric value for Range rule"}));

// Infinities are numbers beyond every finite bound; NaN satisfies no bound.
constexpr double kInf = std::numeric_limits<double>::infinity();
// As the cases below show, NaN fails MinValue, MaxValue and Range alike, each with its usual
// message and the value printed as NaN. Infinity passes MinValue{0}, and -inf passes Range{-inf,
// inf} because the bounds are inclusive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    NonFinite, Validation,
    ::testing::Values(
        RuleCase{{rule::MinValue{0}}, JsonValue(kInf), ""},
        RuleCase{{rule::MinValue{0}}, JsonValue(-kInf), "Parameter 'k' value -inf is below minimum 0"},
        RuleCase{{rule::MaxValue{100}}, JsonValue(kInf), "Parameter 'k' value inf exceeds maximum 100"},
        RuleCase{{rule::MinValue{0}}, JsonValue(kNaN), "Parameter 'k' value NaN is below minimum 0"},
        RuleCase{{rule::MaxValue{100}}, JsonValue(kNaN), "Parameter 'k' value NaN exceeds maximum 100"},
        RuleCase{{rule::Range{0, 10}}, JsonValue(kNaN), "Parameter 'k' value NaN is outside range [0, 10]"},
        RuleCase{{rule::Range{-kInf, kInf}}, JsonValue(-kInf), ""}));

// RegexPattern searches anywhere in the text, so "a" matches "ba" and "ab" matches "xaby"; only
// anchors such as ^ restrict the position. Enum compares exactly and by case, so "Low" fails. The
// allowed list in the message prints each entry as a JSON string, with quotes and backslashes
// escaped. Both rules refuse non-strings, null included.
INSTANTIATE_TEST_SUITE_P(
    Texts, Validation,
    ::testing::Values(
        RuleCase{{rule::RegexPattern{"^a"}}, JsonValue("ba"), "Parameter 'k' value 'ba' does not match pattern '^a'"},
        RuleCase{{rule::RegexPattern{"a"}}, JsonValue("ba"), ""},
        RuleCase{{rule::RegexPattern{"ab"}}, JsonValue("xaby"), ""},
        RuleCase{{rule::RegexPattern{"^(low|high)[0-9]+$"}}, JsonValue("high42"), ""},
        RuleCase{{rule::RegexPattern{"a"}}, JsonValue(1),
                 "Parameter 'k' requires a string value for RegexPattern rule"},
        RuleCase{{rule::Enum{{"low", "high"}}}, JsonValue("high"), ""},
        RuleCase{{rule::Enum{{"low", "high"}}}, JsonValue("Low"),
                 "Parameter 'k' value 'Low' not in allowed values: [\"low\", \"high\"]"},
        RuleCase{{rule::Enum{{"a\"b", "c\\d"}}}, JsonValue(" a"),
                 "Parameter 'k' value ' a' not in allowed values: [\"a\\\"b\", \"c\\\\d\"]"},
        RuleCase{{rule::Enum{{"low"}}}, JsonValue(), "Parameter 'k' requires a string value for Enum rule"}));

// Strings are measured in bytes, so "\xc3\xa9" has length 2, and arrays by element count. A number
// or null counts as length 0: MinLength{1} refuses 7, while MaxLength{0} accepts 5. An object with
// one entry still passes MaxLength{0}.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Validation,
    ::testing::Values(
        RuleCase{{rule::MinLength{1}}, JsonValue(7), "Parameter 'k' length 0 is below minimum 1"},
        RuleCase{{rule::MinLength{0}}, JsonValue(), ""},
        RuleCase{{rule::MinLength{3}}, JsonValue(Array{1, 2}), "Parameter 'k' length 2 is below minimum 3"},
        RuleCase{{rule::MaxLength{1}}, JsonValue("\xc3\xa9"), "Parameter 'k' length 2 exceeds maximum 1"},
        RuleCase{{rule::MaxLength{1}}, JsonValue(Array{1, 2}), "Parameter 'k' length 2 exceeds maximum 1"},
        RuleCase{{rule::MaxLength{0}}, JsonValue(5), ""},
        RuleCase{{rule::MaxLength{0}}, JsonValue(Object{{"a", 1}}), ""}));

// RequiredKeys reports the first missing key in the order listed. A value that is not an object,
// such as an array or a string, passes, and so does an empty key list.
INSTANTIATE_TEST_SUITE_P(
    Maps, Validation,
    ::testing::Values(
        RuleCase{{rule::RequiredKeys{{"a", "b"}}}, JsonValue(Object{{"b", 1}}), "Parameter 'k' missing required key 'a'"},
        RuleCase{{rule::RequiredKeys{{"a", "b"}}}, JsonValue(Object{{"a", 1}}), "Parameter 'k' missing required key 'b'"},
        RuleCase{{rule::RequiredKeys{{"a"}}}, JsonValue(Array{}), ""},
        RuleCase{{rule::RequiredKeys{{"a"}}}, JsonValue("a"), ""},
        RuleCase{{rule::RequiredKeys{{}}}, JsonValue(Object{}), ""}));

// Rules run in order and the first failure wins.
INSTANTIATE_TEST_SUITE_P(
    Order, Validation,
    ::testing::Values(RuleCase{{rule::MinValue{0}, rule::MaxValue{10}}, JsonValue("x"),
                               "Parameter 'k' requires a numeric value for MinValue rule"},
                      RuleCase{{rule::MinValue{0}, rule::MaxValue{10}}, JsonValue(11),
                               "Parameter 'k' value 11 exceeds maximum 10"}));

// An uncompilable pattern is refused as invalid input whose text starts with "Invalid regex: ".
// Only that prefix is checked, because the rest of the text comes from the regex engine.
TEST(ValidationPattern, InvalidPatternNamesTheEngine) {
    auto r = validate_value("k", JsonValue("text"), {rule::RegexPattern{"("}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid input: Invalid regex: ")) << r.error().to_string();
    // A non-text value is refused before the pattern is compiled.
    auto n = validate_value("k", JsonValue(1), {rule::RegexPattern{"("}});
    // The type check runs first, so the same broken pattern "(" yields the string-type message for
    // a number.
    EXPECT_EQ(n.error().to_string(), "Invalid input: Parameter 'k' requires a string value for RegexPattern rule");
}

// Passes only if matching a million characters against a starred alternation completes without
// exhausting the stack. It is checked once where the match succeeds and once where the anchored
// pattern must fail.
TEST(ValidationPattern, LongTextDoesNotExhaustTheStack) {
    const std::string text(1'000'000, 'a');
    // The unanchored search succeeds on the final 'c' after the run of a's.
    EXPECT_TRUE(validate_value("k", JsonValue(text + "c"), {rule::RegexPattern{"(a|b)*c"}}).ok());
    // With no trailing 'c', the anchored pattern can only fail after consuming the whole text.
    EXPECT_FALSE(validate_value("k", JsonValue(text), {rule::RegexPattern{"^(a|b)*c$"}}).ok());
}

}  // namespace
}  // namespace tavik
