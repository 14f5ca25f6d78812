// Representation of a message: a template whose placeholders take the record's
// fields in order. "{}" writes an integer in decimal, a bool as true/false, a
// float in its shortest round-trip form and a text as its property reads it;
// "{:.N}" writes a float in fixed notation with N decimals, the exact stored
// value rounded half to even (NaN, inf, -inf; -0.0 keeps its sign).
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "python/kit/msg_class.hpp"

namespace tavik::py {

// The text, or nullptr with the error set.
PyObject* format_repr(const char* tmpl, std::span<const ReprArg> args, const void* record);

// Append one value formatted as a placeholder with `precision` decimals (-1
// for "{}"); false with the error set.
bool append_value(std::string& out, const void* field, const Conv& conv, int precision);

}  // namespace tavik::py
