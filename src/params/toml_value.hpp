// TomlValue: one value of the project manifest, as the TOML reader gives it:
// string, integer (signed 64-bit), float, boolean, date-time (local date,
// local time or date-time with offset, kept as its TOML text), array or table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavik {

struct TomlDateTime {
    std::string text;  // as written in TOML, e.g. 1979-05-27T07:32:00Z
    friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

class TomlValue {
public:
    using Array = std::vector<TomlValue>;
    using Table = std::map<std::string, TomlValue>;

    // The variant alternatives, in this order.
    enum class Type : uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

    TomlValue(std::string s) : v_(std::move(s)) {}
    TomlValue(const char* s) : v_(std::string(s)) {}
    TomlValue(int64_t i) : v_(i) {}
    TomlValue(int i) : v_(static_cast<int64_t>(i)) {}
    TomlValue(double d) : v_(d) {}
    TomlValue(bool b) : v_(b) {}
    TomlValue(TomlDateTime d) : v_(std::move(d)) {}
    TomlValue(Array a) : v_(std::move(a)) {}
    TomlValue(Table t) : v_(std::move(t)) {}

    Type type() const noexcept { return static_cast<Type>(v_.index()); }
    // "string", "integer", "float", "boolean", "datetime", "array" or "table".
    std::string_view type_name() const noexcept;

    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const int64_t* as_integer() const noexcept { return std::get_if<int64_t>(&v_); }
    const double* as_float() const noexcept { return std::get_if<double>(&v_); }
    const bool* as_boolean() const noexcept { return std::get_if<bool>(&v_); }
    const TomlDateTime* as_datetime() const noexcept { return std::get_if<TomlDateTime>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Table* as_table() const noexcept { return std::get_if<Table>(&v_); }

    friend bool operator==(const TomlValue& a, const TomlValue& b);

private:
    std::variant<std::string, int64_t, double, bool, TomlDateTime, Array, Table> v_;
};

}  // namespace tavik
