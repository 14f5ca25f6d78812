// How plain scalars of a parameter file are typed on reading, by the YAML 1.2
// core schema, and how doubles are written:
//   null:  ~ null Null NULL and the empty scalar
//   bool:  true True TRUE false False FALSE
//   int:   [-+]?[0-9]+ (decimal), 0o[0-7]+, 0x[0-9a-fA-F]+
//   float: [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan
//          (.inf, .Inf, .INF, .nan, .NaN, .NAN); a decimal too large for a
//          double reads as an infinity
// A decimal integer beyond 64 bits reads as a double. Everything else is text.
#pragma once

#include <string>
#include <string_view>

#include "params/json_value.hpp"

namespace tavik {

// The value of a plain (unquoted, untagged) scalar.
JsonValue resolve_plain_scalar(std::string_view text);

// A double as a plain scalar that reads back as the same double, by this
// reader and by YAML 1.1 readers alike: always a fraction, and a signed
// exponent when there is one (1.0, 0.05, 1.0e+16, 1.5e-7); .inf, -.inf and
// .nan for the infinities and NaN.
std::string yaml_double_text(double v);

}  // namespace tavik
