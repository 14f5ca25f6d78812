// Validation rules of a runtime parameter, checked in list order before a
// change is stored; the first rule that fails refuses the change with a text
// naming the parameter and what was wrong.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "params/json_value.hpp"

namespace tavik {

namespace rule {
// Numbers only: value >= min.
struct MinValue { double min; };
// Numbers only: value <= max.
struct MaxValue { double max; };
// Numbers only: min <= value <= max.
struct Range { double min; double max; };
// Text only: the pattern (ECMAScript) matches somewhere in the text.
struct RegexPattern { std::string pattern; };
// Text only: equal, byte for byte, to one of the allowed values.
struct Enum { std::vector<std::string> allowed; };
// Any value: length >= min (text: UTF-8 bytes; list: elements; others: 0).
struct MinLength { size_t min; };
// Text and lists: length <= max; every other value passes.
struct MaxLength { size_t max; };
// A map must hold every listed key; any other value passes.
struct RequiredKeys { std::vector<std::string> keys; };
}  // namespace rule

using ValidationRule = std::variant<rule::MinValue, rule::MaxValue, rule::Range, rule::RegexPattern, rule::Enum,
                                    rule::MinLength, rule::MaxLength, rule::RequiredKeys>;

// Success, or the first failing rule's refusal: an InvalidInput error with
// the rule's text. Reads nothing but its arguments; `key` only names the
// parameter in the texts.
TResult<void> validate_value(const std::string& key, const JsonValue& value,
                             const std::vector<ValidationRule>& rules);

}  // namespace tavik
