#include "python/kit/path_arg.hpp"

#include <cstring>
#include <string>

#include "python/kit/msg_convert.hpp"

namespace tavik::py {

bool arg_path(PyObject* o, std::filesystem::path* out, const char* param) {
    PyObject* text = PyUnicode_Check(o) ? Py_NewRef(o) : nullptr;
    if (!text && PyObject_HasAttrString(o, "__fspath__")) {
        text = PyOS_FSPath(o);  // os.fspath(): runs the object's __fspath__
        if (text && !PyUnicode_Check(text)) Py_CLEAR(text);
        if (!text && !PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "expected str or os.PathLike object giving a str, not %s",
                         Py_TYPE(o)->tp_name);
    } else if (!text) {
        not_an_instance(o, "str");
    }
    PyObject* bytes = text ? PyUnicode_EncodeFSDefault(text) : nullptr;
    Py_XDECREF(text);
    if (bytes && std::strlen(PyBytes_AS_STRING(bytes)) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))) {
        // The file opened would be the one named by the text before the NUL.
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        Py_CLEAR(bytes);
    }
    if (!bytes) {
        add_param_note(param);
        return false;
    }
    *out = std::filesystem::path(std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
    Py_DECREF(bytes);
    return true;
}

}  // namespace tavik::py
