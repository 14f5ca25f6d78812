/*
 * Converts a Python str to printable UTF-8 one code point at a time: printable ASCII is copied as
 * it is, and every other character goes through sys::append_shown_char, which is told whether line
 * feeds stay. shown_str applies the same conversion to str() of any object.
 */
#include "python/kit/python_text.hpp"

#include "sys/terminal.hpp"

namespace tavik::py {

std::string shown_python_text(PyObject* text, LineFeeds feeds) {
    if (!text || !PyUnicode_Check(text)) return {};
#if PY_VERSION_HEX < 0x030C0000
    // A str an old C extension made may not hold its characters yet.
    if (PyUnicode_READY(text) < 0) {
        // The failure is dropped so the caller gets an empty text and never a pending error.
        PyErr_Clear();
        return {};
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::string out;
    // Exact for an all-ASCII text; each escape makes the result grow beyond it.
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));  // the common case: printable ASCII
        } else {
            sys::append_shown_char(out, static_cast<char32_t>(c), feeds == LineFeeds::Keep);
        }
    }
    return out;
}

std::optional<std::string> shown_str(PyObject* o, LineFeeds feeds) {
    PyObject* s = PyObject_Str(o);
    if (!s) return std::nullopt;
    std::string out = shown_python_text(s, feeds);
    Py_DECREF(s);
    return out;
}

}  // namespace tavik::py
