// JSON text of a string, for the small JSON documents the runtime writes by
// hand (topic meta files, parameter values in the change log).
#pragma once

#include <string>
#include <string_view>

namespace tavik::sys {

// `s` in double quotes: quotes, backslashes and control characters escaped
// (\n, \r, \t, \b, \f, else \u00XX); other bytes (UTF-8) copied.
std::string json_quote(std::string_view s);

}  // namespace tavik::sys
