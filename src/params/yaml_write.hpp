// Writing a parameter file: one block-style mapping entry per parameter in
// name order, nested lists and maps in block style, and every value written
// so that reading the file back gives the same value and type.
//
// Doubles keep a fraction. A text is written plain only when it is made of
// letters, digits and a few inert punctuation marks, starts with a letter
// (or "_" or "/") and would not read as another type; every other text is
// double-quoted, on one line, with escapes for every character that is not
// printable or that a reader could take for a line break or white space
// (controls, U+0085, U+2028, U+2029, the byte-order mark, noncharacters ...).
// So no name can pose as a document marker ("--- x", "... x"), a comment or
// a sequence entry, and no character is replaced on the way.
#pragma once

#include <string>

#include "params/yaml_read.hpp"
#include "sys/result.hpp"

namespace tavik {

// The YAML text of `params`, ending in a newline; an error text when a name
// or a text is not valid UTF-8 or a value nests deeper than kMaxParamNesting.
Result<std::string, std::string> render_yaml_params(const ParamMap& params);

}  // namespace tavik
