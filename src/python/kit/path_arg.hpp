// File-system path arguments: a str or an os.PathLike object whose path is a
// str, encoded with the file-system encoding, so a name that is not UTF-8
// (held as surrogate escapes) reaches the file it names.
#pragma once

#include <Python.h>

#include <filesystem>

namespace tavik::py {

// A path argument; false with the binding layer's argument error (naming
// `param`) for any other object, a str that cannot be encoded or a path with
// an embedded NUL character.
bool arg_path(PyObject* o, std::filesystem::path* out, const char* param);

}  // namespace tavik::py
