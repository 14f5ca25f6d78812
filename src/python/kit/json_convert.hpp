// Conversion between Python objects and the JSON values of runtime
// parameters.
//
// To JSON, the first matching rule applies: None; bool; int (unsigned or
// signed 64-bit); list or tuple; dict (str keys); str; bytes and bytearray
// (refused); float (any: NaN and the infinities too); set and frozenset
// (a list); any collections.abc.Sequence (a list) or Mapping (a map); a
// dataclass instance (a map of its fields); anything else is refused.
// Containers are snapshotted before their items convert, since converting
// an item can run Python code that changes the container. Values nest at
// most as deep as a parameter file may.
#pragma once

#include <Python.h>

#include "params/json_value.hpp"

namespace tavik::py {

// False with RuntimeError set, carrying the text of the failed conversion.
bool json_from_python(PyObject* o, JsonValue* out);

// A new Python object; nullptr with the error set.
PyObject* json_to_python(const JsonValue& v);

}  // namespace tavik::py
