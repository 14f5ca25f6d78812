/*
 * Implements typed reads of driver parameters. NodeParams stores raw TomlValues by name, and get
 * looks one up and passes it to FromToml<T>. For vectors, FromToml checks the value is an array
 * and converts each element with scalar_from_toml; for scalars it calls scalar_from_toml directly.
 * Error texts nest: "expected X, got Y" is wrapped with the element index and then with the
 * escaped parameter name. The closing macro explicitly instantiates both templates for the eight
 * TAVIK_NODE_PARAM_TYPES, matching the extern declarations, so other units link against these
 * instances.
 */
#include "params/node_params.hpp"

#include <fmt/format.h>

#include "sys/terminal.hpp"

namespace tavik {
namespace {

Err<TavikError> config_error(std::string text) { return err(TavikError(ConfigError::Other{std::move(text)})); }

// Gives the type word for mismatch messages; "number" covers double, the only other scalar
// instantiated.
template <class T>
constexpr std::string_view expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, int64_t>) return "integer";
    else return "number";
}

// Detects std::vector and exposes its element type, so from_toml can choose the list path at
// compile time.
template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {
    using Element = E;
};

template <class T>
TResult<T> scalar_from_toml(const TomlValue& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* s = value.as_string()) return *s;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* b = value.as_boolean()) return *b;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (const auto* i = value.as_integer()) return *i;
    } else {
        if (const auto* f = value.as_float()) return *f;
        // Only the double path accepts an integer, so 3 reads as 3.0; integers beyond 2^53 round
        // to the nearest double.
        if (const auto* i = value.as_integer()) return static_cast<double>(*i);
    }
    // Reached when no branch returned; reading 1.5 as int64_t, for example, gives "expected
    // integer, got " followed by the value's type name.
    return config_error(fmt::format("expected {}, got {}", expected_name<T>(), value.type_name()));
}

}  // namespace

template <class T>
TResult<T> FromToml<T>::from_toml(const TomlValue& value) {
    if constexpr (IsList<T>::value) {
        using E = typename IsList<T>::Element;
        const auto* array = value.as_array();
        if (array == nullptr) return config_error(fmt::format("expected array, got {}", value.type_name()));
        T out;
        out.reserve(array->size());
        for (size_t i = 0; i < array->size(); ++i) {
            auto element = scalar_from_toml<E>((*array)[i]);
            // The first element that fails ends the conversion, and its error's display text is
            // prefixed with its index, as in "array element [1]: …".
            if (!element.ok())
                return config_error(fmt::format("array element [{}]: {}", i, element.error().to_string()));
            out.push_back(std::move(*element));
        }
        return out;
    } else {
        return scalar_from_toml<T>(value);
    }
}

// A second insert under the same key replaces the earlier value.
void NodeParams::insert(std::string key, TomlValue value) { values_.insert_or_assign(std::move(key), std::move(value)); }

const TomlValue* NodeParams::find(std::string_view key) const {
    // A std::string is built for the lookup because the map is keyed by std::string.
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
}

std::vector<std::string> NodeParams::keys() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
}

template <class T>
TResult<T> NodeParams::get(std::string_view key) const {
    const TomlValue* value = find(key);
    if (value == nullptr)
        return config_error(fmt::format("driver param '{}': required but not found", sys::escape_control_chars(key)));
    auto converted = FromToml<T>::from_toml(*value);
    if (!converted.ok())
        return config_error(
            fmt::format("driver param '{}': {}", sys::escape_control_chars(key), converted.error().to_string()));
    return converted;
}

#define TAVIK_DEFINE_NODE_PARAM(T) \
    template struct FromToml<T>;    \
    template TResult<T> NodeParams::get<T>(std::string_view) const;
// Instantiates FromToml and NodeParams::get for each listed type; a type outside the list has no
// definition at link time.
TAVIK_NODE_PARAM_TYPES(TAVIK_DEFINE_NODE_PARAM)
#undef TAVIK_DEFINE_NODE_PARAM

}  // namespace tavik
