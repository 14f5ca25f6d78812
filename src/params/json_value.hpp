// JsonValue: the value of a runtime parameter.
//
// null, boolean, number, text, list, or map from text to value ordered by key
// (byte order). A number is held in one of three forms: a non-negative
// integer (always unsigned), a negative integer (signed), or a double, the
// infinities and NaN included (the parameter file writes them as .inf, -.inf
// and .nan).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavik {

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;

    // The variant alternatives, in this order.
    enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    template <std::integral I>
        requires (!std::same_as<I, bool> && !std::same_as<I, char>)
    JsonValue(I i) {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                v_ = static_cast<int64_t>(i);
                return;
            }
        }
        v_ = static_cast<uint64_t>(i);
    }
    JsonValue(double d);
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}

    Type type() const noexcept { return static_cast<Type>(v_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_number() const noexcept;

    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const uint64_t* as_unsigned() const noexcept { return std::get_if<uint64_t>(&v_); }
    const int64_t* as_signed() const noexcept { return std::get_if<int64_t>(&v_); }
    const double* as_double() const noexcept { return std::get_if<double>(&v_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
    Array* as_array() noexcept { return std::get_if<Array>(&v_); }
    Object* as_object() noexcept { return std::get_if<Object>(&v_); }

    // A number as the nearest double (integers converted); none for any other value.
    std::optional<double> numeric_view() const noexcept;

    // Same form and same value: the integer 1 and the double 1.0 differ.
    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// Compact JSON text without blanks: null, true, false, integers in decimal,
// doubles always with a fraction or an exponent (1.0, 0.05, 1e16), the
// infinities and NaN as Infinity, -Infinity and NaN (as JSON readers that
// accept them write them), texts in double quotes with JSON escapes, [1,2],
// {"a":1}.
std::string to_compact_json(const JsonValue& v);

// Number of values in `v`, itself included (a scalar counts 1).
size_t count_values(const JsonValue& v);

// How many lists and maps a parameter value may nest: a scalar nests 0, [] 1,
// {"a": [1]} 2. The store refuses deeper values, its file writer never writes
// them and its file reader refuses them, all counting this one way, so what
// the store saves it reads back.
inline constexpr size_t kMaxParamNesting = 128;

// The nesting of `v` as above when it is at most `limit`, else some number
// above `limit`: a deep value is never walked further than that.
size_t nesting_depth(const JsonValue& v, size_t limit = kMaxParamNesting);

}  // namespace tavik
