// Node names as the scheduler keeps them and as discovery files use them.
//
// Registration stores every node name with control characters escaped, so
// that a name printed in a console line or written into a file cannot move
// the cursor or forge a line. Presence files are named after the node, so
// only names that cannot leave their directory are accepted there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/terminal.hpp"

namespace tavik {

// How a node name is shown (escape_control_chars, sys/terminal.hpp).
using sys::escape_control_chars;

// Nothing for a valid name (1 to 255 bytes of ASCII letters, digits, "_",
// "-" and ".", without ".."); otherwise the reason it is refused.
std::optional<std::string> validate_node_name(std::string_view name);

}  // namespace tavik
