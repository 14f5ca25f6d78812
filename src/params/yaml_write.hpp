// Writing a parameter file: one block-style mapping entry per parameter in
// name order, nested lists and maps in block style, and every value written
// so that reading the file back gives the same value and type (doubles keep a
// fraction, texts that would read as something else are quoted).
#pragma once

#include <string>

#include "core/result.hpp"
#include "params/yaml_read.hpp"

namespace tavik {

// The YAML text of `params`, ending in a newline; an error text when the
// writer refuses a value.
Result<std::string, std::string> render_yaml_params(const ParamMap& params);

}  // namespace tavik
