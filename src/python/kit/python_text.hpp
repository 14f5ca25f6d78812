// Python texts as the runtime's own texts: an exception's str(), its class's
// name, a traceback, a file name. A str may hold what UTF-8 cannot carry (a
// lone surrogate: a byte of a file name that was not UTF-8, as Python holds
// it) and what a line must not (a NUL, which a C string would end at, and
// other control characters). Every such text becomes C++ text here, whole,
// never cut: each character as sys::append_shown_char shows it (a surrogate
// "\udcff", a control character "\x00", the line and paragraph separators
// "\u2028" and "\u2029"), so that what the runtime prints, logs, records and
// reports is printable UTF-8, the lines of a text kept as lines or not.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace tavik::py {

// Whether the line feeds of a text stay its lines (a failure with its
// traceback) or show as "\x0a" (a text that is one field: a file name, a
// class name).
enum class LineFeeds : bool { Keep, Escape };

// `text` (a str; anything else gives "") as shown above.
std::string shown_python_text(PyObject* text, LineFeeds feeds = LineFeeds::Keep);

// str(`o`) as shown_python_text shows it, or nothing with the error str()
// raised pending.
std::optional<std::string> shown_str(PyObject* o, LineFeeds feeds = LineFeeds::Keep);

}  // namespace tavik::py
