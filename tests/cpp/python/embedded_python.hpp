// Running Python code inside a binding test: the interpreter started once per
// test process, one globals dictionary shared by every snippet, the classes a
// test names bound there, and snippets evaluated to the repr of their value
// or to the text of the exception they raise.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "python/messages/msg_api.hpp"

namespace tavik::test::python {

// The globals every snippet runs in, holding the builtins.
inline PyObject* globals() {
    static PyObject* g = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        return d;
    }();
    return g;
}

// Names `cls`'s Python class `name` in the globals.
inline void bind_class(const char* name, const py::MsgClass& cls) {
    PyTypeObject* t = py::class_type(cls);
    EXPECT_NE(t, nullptr) << name;
    PyDict_SetItemString(globals(), name, reinterpret_cast<PyObject*>(t));
}

// Starts the interpreter before the tests and binds the given classes, each
// under the name given or else its own.
class Interpreter : public ::testing::Environment {
public:
    Interpreter() = default;
    Interpreter(std::initializer_list<std::pair<const char*, const py::MsgClass*>> named) : named_(named) {}
    Interpreter(std::initializer_list<const py::MsgClass*> classes) {
        for (const py::MsgClass* cls : classes) named_.emplace_back(cls->name(), cls);
    }

    void SetUp() override {
        Py_InitializeEx(0);
        for (auto [name, cls] : named_) bind_class(name, *cls);
    }

private:
    std::vector<std::pair<const char*, const py::MsgClass*>> named_;
};

inline std::string str_of(PyObject* o) {
    PyObject* s = PyObject_Str(o);
    std::string out = s ? PyUnicode_AsUTF8(s) : "<str failed>";
    Py_XDECREF(s);
    return out;
}

// The repr of the expression's value, or "Type: message", followed by the
// exception's notes when it has any: "Type: message [notes]".
inline std::string eval(const std::string& code) {
    PyObject* r = PyRun_String(code.c_str(), Py_eval_input, globals(), globals());
    if (r) {
        PyObject* text = PyObject_Repr(r);
        std::string out = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
        Py_DECREF(r);
        return out;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    out += ": ";
    out += str_of(value);
    if (PyObject* notes = PyObject_GetAttrString(value, "__notes__")) {
        out += ' ';
        out += str_of(notes);
        Py_DECREF(notes);
    } else {
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

struct Case {
    const char* code;
    const char* expected;
};

inline void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(eval(c.code), c.expected) << c.code;
}

// Binds `name` to `obj`, a new reference (for instance a wrapped record).
inline void bind(const char* name, PyObject* obj) {
    ASSERT_NE(obj, nullptr) << name;
    PyDict_SetItemString(globals(), name, obj);
    Py_DECREF(obj);
}

// Binds a received record to `name`, wrapped as the topic layer wraps it: a
// copy of an lvalue, or the moved value (with the buffers it owns).
template <class R>
void receive(const char* name, R&& record) {
    bind(name, py::wrap_received(std::forward<R>(record)));
}

// The record of a Python object built by `code`, copied out as the topic
// layer copies it.
template <class R>
R built(const std::string& code) {
    R out{};
    PyObject* o = PyRun_String(code.c_str(), Py_eval_input, globals(), globals());
    EXPECT_NE(o, nullptr) << code;
    if (!o) {
        PyErr_Print();
        return out;
    }
    EXPECT_TRUE(py::copy_record(o, out)) << code;
    Py_DECREF(o);
    return out;
}

}  // namespace tavik::test::python
