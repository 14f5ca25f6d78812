/*
 * Implements JsonValue's number queries, equality, compact JSON writing and two recursive walks: a
 * value count and a depth measure bounded by a limit. Writing dispatches on type() and recurses
 * into lists and maps, and map keys come out in the map's byte order.
 */
#include "params/json_value.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "sys/json_text.hpp"

namespace tavik {

JsonValue::JsonValue(double d) : v_(d) {}

bool JsonValue::is_number() const noexcept {
    const Type t = type();
    return t == Type::Unsigned || t == Type::Signed || t == Type::Double;
}

std::optional<double> JsonValue::numeric_view() const noexcept {
    // Large integers round: 2^53 + 1 gives 9007199254740992.0.
    if (const auto* u = as_unsigned()) return static_cast<double>(*u);
    if (const auto* i = as_signed()) return static_cast<double>(*i);
    if (const auto* d = as_double()) return *d;
    return std::nullopt;
}

// Variant equality: different alternatives are never equal, so unsigned 1 differs from double 1.0,
// and a NaN double is unequal even to itself.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

namespace {

std::string compact_double(double d) {
    // Non-finite values are caught before debug_float so they get exactly these spellings.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    return debug_float(d);
}

void write_compact(std::string& out, const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::Type::Null: out += "null"; return;
        case JsonValue::Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
        case JsonValue::Type::Unsigned: out += std::to_string(*v.as_unsigned()); return;
        case JsonValue::Type::Signed: out += std::to_string(*v.as_signed()); return;
        case JsonValue::Type::Double: out += compact_double(*v.as_double()); return;
        case JsonValue::Type::String: out += sys::json_quote(*v.as_string()); return;
        case JsonValue::Type::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : *v.as_array()) {
                // A separator goes before every element but the first: [1,2], with no trailing
                // comma.
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, e);
            }
            out.push_back(']');
            return;
        }
        case JsonValue::Type::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : *v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                out += sys::json_quote(k);
                out.push_back(':');
                write_compact(out, e);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string to_compact_json(const JsonValue& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

size_t count_values(const JsonValue& v) {
    size_t n = 1;
    if (const auto* a = v.as_array()) {
        for (const auto& e : *a) n += count_values(e);
    } else if (const auto* o = v.as_object()) {
        // Only values are counted, not keys: {"a":[1]} counts 3.
        for (const auto& [k, e] : *o) n += count_values(e);
    }
    return n;
}

size_t nesting_depth(const JsonValue& v, size_t limit) {
    const auto* a = v.as_array();
    const auto* o = v.as_object();
    if (!a && !o) return 0;
    // A container with no depth left already exceeds the limit, so 1 is returned without looking
    // inside.
    if (limit == 0) return 1;  // deeper than the limit already
    size_t inner = 0;
    auto visit = [&](const JsonValue& e) {
        // Once inner reaches limit the remaining elements are skipped, since the result is already
        // above the limit. Trace [[1]] with limit 1: [1] is measured with limit 0 and gives 1, so
        // the result is 2.
        if (inner < limit) inner = std::max(inner, nesting_depth(e, limit - 1));
    };
    if (a) {
        for (const auto& e : *a) visit(e);
    } else {
        for (const auto& [k, e] : *o) visit(e);
    }
    return inner + 1;
}

}  // namespace tavik
