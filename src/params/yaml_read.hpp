// Reading a parameter file: a YAML document whose top level maps parameter
// names to values.
//
// The reader builds values straight from the parser's events, within limits
// that keep a small hostile file from exhausting memory or the stack: a
// parameter's value nests at most kMaxParamNesting lists and maps (aliased
// values included), and aliases may add at most kMaxAliasValues values in all
// (a "billion laughs" file is refused at its first oversized alias, before
// anything is copied).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "params/json_value.hpp"
#include "sys/result.hpp"

namespace tavik {

inline constexpr size_t kMaxAliasValues = 100000;

using ParamMap = std::map<std::string, JsonValue>;

// The mapping of `text`; an error text (the reader's description of the
// fault, with its line and column when known) when the text is not one YAML
// document holding a mapping with text keys, or when it holds a character
// YAML does not allow in a stream (a NUL, another control character but tab
// and line breaks, U+FFFE or U+FFFF: such a character can only be written as
// an escape in a double-quoted scalar, and is never read as one). A document without content
// (only comments, or a bare "---") is an empty mapping. Memory running out
// is not an error text: std::bad_alloc passes on to the caller.
Result<ParamMap, std::string> parse_yaml_params(std::string_view text);

}  // namespace tavik
