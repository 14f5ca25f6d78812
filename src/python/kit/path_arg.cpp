#include "python/kit/path_arg.hpp"

#include <cstring>
#include <string>

#include "python/kit/msg_convert.hpp"
#include "python/kit/raised_chain.hpp"

namespace tavik::py {

bool arg_path(PyObject* o, std::filesystem::path* out, const char* param) {
    PyObject* text = PyUnicode_Check(o) ? Py_NewRef(o) : nullptr;
    // Whether `o` has __fspath__; its look-up may run the object's code, whose
    // ordinary errors mean no, while what asks to end comes out.
    int has_fspath = 0;
    if (!text) {
        static PyObject* const name = PyUnicode_InternFromString("__fspath__");  // kept for the process
        PyObject* fspath = nullptr;
        has_fspath = name ? _PyObject_LookupAttr(o, name, &fspath) : -1;
        Py_XDECREF(fspath);
        if (has_fspath < 0 && !clear_ordinary_error()) return false;
    }
    if (!text && has_fspath > 0) {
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
