// File-system path arguments: a str encoded with the file-system encoding,
// so a name that is not UTF-8 (held as surrogate escapes) reaches the file
// it names.
#pragma once

#include <Python.h>

#include <filesystem>

namespace tavik::py {

// A str argument as a path; false with the binding layer's argument error
// (naming `param`) for anything else or a str that cannot be encoded.
bool arg_path(PyObject* o, std::filesystem::path* out, const char* param);

}  // namespace tavik::py
