/*
 * Turns a Python str argument into a filesystem path by encoding it with the interpreter's
 * file-system encoding, adding the parameter's name to any error.
 */
#include "python/path_arg.hpp"

#include <string>

#include "python/msg_convert.hpp"

namespace tavik::py {

bool arg_path(PyObject* o, std::filesystem::path* out, const char* param) {
    if (!PyUnicode_Check(o)) {
        not_an_instance(o, "str");
        add_param_note(param);
        return false;
    }
    PyObject* bytes = PyUnicode_EncodeFSDefault(o);
    if (!bytes) {
        add_param_note(param);
        return false;
    }
    *out = std::filesystem::path(std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
    // The bytes were already copied into the path, so the new reference from the encoder can be
    // released.
    Py_DECREF(bytes);
    return true;
}

}  // namespace tavik::py
