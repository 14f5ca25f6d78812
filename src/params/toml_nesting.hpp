// How deep a TOML document nests, found by one pass over its text before the
// TOML reader sees it. The reader recurses once or more for every name of a
// dotted key or table header and for every array and inline table, and so
// does everything that walks the tables it builds: a manifest holding a key
// tens of thousands of names long would end the program on a stack
// overflow. The pass itself never recurses.
//
// The count is never below the depth the reader builds, so nothing deeper
// than the limit reaches it. The pass reads the text as the reader does: one
// UTF-8 byte-order mark at the start is dropped, a line ends at "\n" (or
// "\r\n"), keys are bare, quoted or dotted with blanks around the dots.
//
// The depth of a value counts one level for each name of the table header
// above it, one for each name of its dotted key, and one for each array and
// inline table around it:
//   [a.b]            a header two levels deep
//   x.y = [1, {z=2}] z at 2 + 2 + 1 + 1 + 1 = 7 levels
// An array of tables, `[[...]]`, adds one level below its last name, and a
// later header that names it goes on from its last table, two levels below
// the name: [[a]] then [[a.a]] build a, its table, a, its table. Once a
// document has a `[[...]]` header, every name of the headers after it counts
// two levels (a name that turns out to be a plain table is counted one level
// too deep; a manifest would need headers over 128 names deep to be refused
// for it).
// Text that is not TOML is read leniently (the reader then refuses it at the
// same place or earlier); strings and comments are skipped whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavik {

struct TomlPosition {
    size_t line;    // from 1
    size_t column;  // from 1, in characters
};

// Where `text` first goes deeper than `limit` levels, or none. Columns on
// the first line count from after a byte-order mark, as the reader's do.
std::optional<TomlPosition> toml_too_deep_at(std::string_view text, size_t limit);

}  // namespace tavik
