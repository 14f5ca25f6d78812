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

namespace tavik {

// The text unchanged when it holds no control character; otherwise a copy in
// which every character below U+0020 or from U+007F to U+009F becomes "\x"
// and two lower-case hexadecimal digits. Invalid UTF-8 bytes are copied as
// they are.
std::string escape_control_chars(std::string_view text);

// Nothing for a valid name (1 to 255 bytes of ASCII letters, digits, "_",
// "-" and ".", without ".."); otherwise the reason it is refused.
std::optional<std::string> validate_node_name(std::string_view name);

}  // namespace tavik
