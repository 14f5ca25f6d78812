// Classes over plain C++ values that are not catalogue messages: the
// perception values, transforms and transform-frame handles. An object is the
// Python header, one C++ value constructed in place, and the borrow word last
// (the layout the message classes use), so the shared and exclusive borrows
// of msg_borrow.hpp guard these objects too.
//
// A class is one table: its Python name, docstring (first line the text
// signature), constructor, methods, properties, further slots and class
// constants. Its type is "<module>.<Name>" ("builtins" unless the table names
// a module, which is then its `__module__`), cannot be subclassed, has no
// __dict__, and is created on first use and kept for the process.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/kit/kit.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/msg_method.hpp"
#include "python/kit/msg_object.hpp"

namespace tavik::py {

template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
    BorrowWord borrow;
};

// Constructs from vectorcall arguments; `type` is the class object.
using Constructor = PyObject* (*)(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// A class attribute: a str when `text` is set, else the int `number`.
struct ClassConstant {
    const char* name;
    const char* text;
    long long number = 0;
};

struct ValueClass {
    const char* name;  // Python name
    const char* doc;   // "Name(params)\n--\n\nsummary"
    Constructor construct = nullptr;  // nullptr: Python code cannot create instances
    std::span<const PyMethodDef> methods{};
    std::span<const PyGetSetDef> getset{};
    std::span<const PyType_Slot> slots{};  // tp_repr, mp_length, tp_iternext, ...
    std::size_t basicsize = 0;
    destructor dealloc = nullptr;
    mutable PyTypeObject* type = nullptr;
    const char* module = nullptr;  // nullptr: "builtins"
    std::span<const ClassConstant> constants{};
    // Set for a class whose value holds Python references: the cycle
    // collector then tracks its objects (the traverse visits the type too).
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

// The table with a module path (the class's `__module__`, which pickling
// uses to find it).
constexpr ValueClass in_module(ValueClass cls, const char* module) {
    cls.module = module;
    return cls;
}

// The table of a class whose objects the cycle collector tracks.
constexpr ValueClass collected(ValueClass cls, traverseproc traverse, inquiry clear) {
    cls.traverse = traverse;
    cls.clear = clear;
    return cls;
}

// The table with class attributes, set when the type is created.
constexpr ValueClass with_constants(ValueClass cls, std::span<const ClassConstant> constants) {
    cls.constants = constants;
    return cls;
}

template <class T>
void boxed_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    const bool gc = PyType_IS_GC(type);
    if (gc) PyObject_GC_UnTrack(o);
    reinterpret_cast<Boxed<T>*>(o)->value.~T();
    if (gc) {
        PyObject_GC_Del(o);
    } else {
        PyObject_Free(o);
    }
    Py_DECREF(type);
}

// The table of a class holding a T.
template <class T>
constexpr ValueClass value_class(const char* name, const char* doc, Constructor construct,
                                 std::span<const PyMethodDef> methods = {}, std::span<const PyGetSetDef> getset = {},
                                 std::span<const PyType_Slot> slots = {}) {
    static_assert(alignof(T) <= alignof(BorrowWord), "the borrow word must end the object");
    static_assert(sizeof(Boxed<T>) == offsetof(Boxed<T>, borrow) + sizeof(BorrowWord));
    return {name, doc, construct, methods, getset, slots, sizeof(Boxed<T>), boxed_dealloc<T>};
}

// The class's type object, created on first use; nullptr with the error set.
PyTypeObject* value_class_type(const ValueClass& cls);

// Add the class to the module and its `__all__`.
void export_value_class(nb::module_& m, const ValueClass& cls);

bool is_value_instance(PyObject* o, const ValueClass& cls);

template <class T>
T& unbox(PyObject* o) {
    return reinterpret_cast<Boxed<T>*>(o)->value;
}

// A new object of the class holding `value`; nullptr with the error set.
template <class T>
PyObject* box(const ValueClass& cls, T value) {
    PyTypeObject* type = value_class_type(cls);
    if (!type) return nullptr;
    if (cls.traverse) {
        auto* o = PyObject_GC_New(Boxed<T>, type);  // takes a reference to the heap type
        if (!o) return nullptr;
        new (&o->value) T(std::move(value));
        new (&o->borrow) BorrowWord(0);
        PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
        return reinterpret_cast<PyObject*>(o);
    }
    auto* o = static_cast<Boxed<T>*>(PyObject_Malloc(sizeof(Boxed<T>)));
    if (!o) return PyErr_NoMemory();
    new (&o->value) T(std::move(value));
    new (&o->borrow) BorrowWord(0);
    PyObject_Init(reinterpret_cast<PyObject*>(o), type);  // takes a reference to the heap type
    return reinterpret_cast<PyObject*>(o);
}

// The value of an argument that must be an object of `cls`, copied under a
// shared borrow. False with "'<type>' object is not an instance of '<Name>'"
// and the note for `param` set.
template <class T>
bool arg_value(PyObject* o, const ValueClass& cls, T* out, const char* param) {
    if (!is_value_instance(o, cls)) {
        if (cls.type != nullptr) {
            not_an_instance(o, cls.type);
        } else {
            not_an_instance(o, cls.name);
        }
        add_param_note(param);
        return false;
    }
    SharedBorrow borrow(o);
    if (!borrow) return false;
    *out = unbox<T>(o);
    return true;
}

// The getter of a read-only property computed from the value.
template <class T, PyObject* (*Body)(const T&)>
PyObject* value_getter(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(unbox<T>(self));
}

// A method without parameters reading the value under a shared borrow.
template <FunctionName Fn, class T, PyObject* (*Body)(const T&)>
PyObject* value_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(unbox<T>(self));
}

// A method without parameters changing the value under the exclusive borrow;
// it returns None.
template <FunctionName Fn, class T, void (*Body)(T&)>
PyObject* value_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Body(unbox<T>(self));
    Py_RETURN_NONE;
}

// A method taking one float `threshold` and answering a test of the value
// against it (single precision).
template <FunctionName Fn, class T, bool (*Test)(const T&, float threshold)>
PyObject* value_threshold_test(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"threshold"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float threshold = 0.0f;
    if (!arg(a[0], f32(), &threshold, "threshold")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyBool_FromLong(Test(unbox<T>(self), threshold) ? 1 : 0);
}

// A method taking one `other` value of the class `Cls` and reading it with
// the value.
template <FunctionName Fn, class T, const ValueClass& Cls, PyObject* (*Body)(const T&, const T& other)>
PyObject* value_with_other(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"other"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    T other;
    if (!arg_value(a[0], Cls, &other, "other")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(unbox<T>(self), other);
}

// A type slot (tp_repr, tp_str) computed from the value.
template <class T, PyObject* (*Body)(const T&)>
PyObject* value_slot(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(unbox<T>(self));
}

// Exactly `n` numbers from a sequence (not a str) into `out`: ValueError
// "expected a sequence of length {n} (got {m})" for another length, the
// conversion's own error otherwise; the note names `param`.
bool arg_f64_array(PyObject* o, double* out, std::size_t n, const char* param);

// A str argument as UTF-8 (a copy), with the note on failure.
bool arg_string(PyObject* o, std::string* out, const char* param);

// Optional arguments: None (or an omitted argument, nullptr) leaves `out`
// empty; anything else converts as a str / as a float, with the note.
bool arg_optional_string(PyObject* o, std::optional<std::string>* out, const char* param);
bool arg_optional_f64(PyObject* o, std::optional<double>* out, const char* param);

// A new Python list of the texts (invalid UTF-8 replaced); nullptr with the
// error set.
PyObject* str_list(const std::vector<std::string>& names);

// The value of a class whose objects hold nothing (namespaces of constants
// and static methods).
struct NoValue {};

}  // namespace tavik::py
