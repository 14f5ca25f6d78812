// How plain scalars of a parameter file are typed on reading, by the YAML 1.2
// core schema, and how doubles are written:
//   null:  ~ null Null NULL and the empty scalar
//   bool:  true True TRUE false False FALSE
//   int:   [-+]?[0-9]+ (decimal), 0o[0-7]+, 0x[0-9a-fA-F]+
//   float: [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan
//          (.inf, .Inf, .INF, .nan, .NaN, .NAN); a decimal too large for a
//          double reads as an infinity
// An integer of these forms beyond 64 bits has no value here: the reader
// refuses it (is_wide_integer), as a store refuses such a value. Everything
// else is text.
#pragma once

#include <string>
#include <string_view>

#include "params/json_value.hpp"

namespace tavik {

// The value of a plain (unquoted, untagged) scalar; for an integer beyond 64
// bits (see is_wide_integer) the double of a decimal one, the text of
// another, which !!float and !!str give it.
JsonValue resolve_plain_scalar(std::string_view text);

// Whether `text` has an integer's form (decimal, 0o or 0x) and its value lies
// outside what a parameter's integer holds, -2^63 to 2^64-1.
bool is_wide_integer(std::string_view text);

// A double as a plain scalar that reads back as the same double, by this
// reader and by YAML 1.1 readers alike: always a fraction, and a signed
// exponent when there is one (1.0, 0.05, 1.0e+16, 1.5e-7); .inf, -.inf and
// .nan for the infinities and NaN.
std::string yaml_double_text(double v);

}  // namespace tavik
