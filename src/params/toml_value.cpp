/*
 * Names each kind of TOML value and compares two values by their variant, so equal values must
 * hold the same alternative: the integer 1 and the float 1.0 differ.
 */
#include "params/toml_value.hpp"

namespace tavik {

std::string_view TomlValue::type_name() const noexcept {
    switch (type()) {
        case Type::String: return "string";
        case Type::Integer: return "integer";
        case Type::Float: return "float";
        case Type::Boolean: return "boolean";
        case Type::DateTime: return "datetime";
        case Type::Array: return "array";
        case Type::Table: return "table";
    }
    return "string";
}

bool operator==(const TomlValue& a, const TomlValue& b) { return a.v_ == b.v_; }

}  // namespace tavik
