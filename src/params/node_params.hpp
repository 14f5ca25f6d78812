// NodeParams: the parameters of one driver entry of the project manifest,
// every key of the entry but the reserved ones, with its TOML value. Drivers
// read them back typed; a missing key or a value of the wrong type gives a
// configuration error naming the parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "params/toml_value.hpp"

namespace tavik {

// The conversion of one TOML value into `T`; instances exist for exactly
// std::string, bool, int64_t, double and std::vector of each. No value is
// coerced: a string is never read as a number, a float never narrowed into
// an integer, an integer never read as a boolean; only double also takes an
// integer (converted to the nearest double). A list takes an array whose
// elements all convert, and names the first element that does not.
template <class T>
struct FromToml {
    static TResult<T> from_toml(const TomlValue& value);
};

class NodeParams {
public:
    NodeParams() = default;

    // Adds (or replaces) one parameter; used while the manifest is read.
    void insert(std::string key, TomlValue value);

    // The value of `key` converted to `T` (one of the FromToml targets), or
    // "driver param '<key>': required but not found", or
    // "driver param '<key>': <the conversion error's display>".
    template <class T>
    TResult<T> get(std::string_view key) const;

    bool has(std::string_view key) const { return find(key) != nullptr; }
    const TomlValue* find(std::string_view key) const;
    size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    // The keys in the map's own order, which is unspecified.
    std::vector<std::string> keys() const;
    const std::unordered_map<std::string, TomlValue>& values() const noexcept { return values_; }

private:
    std::unordered_map<std::string, TomlValue> values_;
};

#define TAVIK_NODE_PARAM_TYPES(X) \
    X(std::string) X(bool) X(int64_t) X(double) \
    X(std::vector<std::string>) X(std::vector<bool>) X(std::vector<int64_t>) X(std::vector<double>)
#define TAVIK_DECLARE_NODE_PARAM(T)            \
    extern template struct FromToml<T>;         \
    extern template TResult<T> NodeParams::get<T>(std::string_view) const;
TAVIK_NODE_PARAM_TYPES(TAVIK_DECLARE_NODE_PARAM)
#undef TAVIK_DECLARE_NODE_PARAM

}  // namespace tavik
