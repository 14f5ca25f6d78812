// Parameters from the environment: every variable named TAVIK_PARAM_<NAME>
// sets the parameter <name> (the rest of the variable name in lower case).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "params/json_value.hpp"
#include "params/yaml_read.hpp"

namespace tavik {

inline constexpr std::string_view kEnvParamPrefix = "TAVIK_PARAM_";

// The value of a variable, typed by the first rule that accepts the whole
// text (no trimming): a signed 64-bit decimal integer ("+7", "-0"); a double
// (decimal or exponent form, inf, infinity, nan in any case; an infinity or
// NaN stays a double, as in the parameter file); exactly "true" or "false";
// else the text itself.
JsonValue type_env_value(std::string_view text);

// The parameter name of a variable name after the prefix (valid UTF-8), in
// lower case by full Unicode lower-casing ("İX" gives "i̇x", "ΟΔΟΣ" "οδος").
std::string env_param_name(std::string_view rest);

// Inserts every TAVIK_PARAM_* variable, in the order the environment lists
// them, over `params` (a later variable of the same name wins). Variables
// whose name or value is not valid UTF-8 are skipped. Returns the names set.
std::set<std::string> apply_env_params(ParamMap& params);

}  // namespace tavik
