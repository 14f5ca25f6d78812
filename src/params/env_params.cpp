/*
 * Copies TAVIK_PARAM_ environment variables into a parameter map, typing each value and
 * lower-casing each name.
 */
#include "params/env_params.hpp"

#include "params/number_text.hpp"
#include "params/text_file.hpp"
#include "params/unicode_lower.hpp"

extern char** environ;

namespace tavik {

// The order of the rules decides the type: "7" stays an integer rather than 7.0, and "True" fails
// every rule and stays text.
JsonValue type_env_value(std::string_view text) {
    // The JsonValue constructor stores a non-negative result as unsigned: "+7" gives unsigned 7
    // and "-0" gives unsigned 0.
    if (auto i = parse_signed_decimal(text)) return JsonValue(*i);
    if (auto d = parse_env_double(text)) return JsonValue(*d);
    if (text == "true") return JsonValue(true);
    if (text == "false") return JsonValue(false);
    return JsonValue(std::string(text));
}

std::string env_param_name(std::string_view rest) { return unicode_lower(rest); }

std::set<std::string> apply_env_params(ParamMap& params) {
    std::set<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        const std::string_view value = entry.substr(eq + 1);
        if (!name.starts_with(kEnvParamPrefix)) continue;
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        // TAVIK_PARAM_Foo=1 gives key "foo"; insert_or_assign lets the later of two variables that
        // lower-case alike win.
        std::string key = env_param_name(name.substr(kEnvParamPrefix.size()));
        params.insert_or_assign(key, type_env_value(value));
        names.insert(std::move(key));
    }
    return names;
}

}  // namespace tavik
