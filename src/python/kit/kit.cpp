/*
 * Registers names, built-in functions and heap types on a module, and keeps `__all__` as a list of
 * names in registration order. export_name is where both export_type and add_function end up.
 * export_type first gets the type through heap_type, which builds it once and caches it in the
 * caller's slot. add_function first builds a bound function with new_function. Failures arrive as
 * set Python errors: the exporting functions rethrow them as nb::python_error, while heap_type and
 * dict_put_u64 report them through their return value.
 */
#include "python/kit/kit.hpp"

#include <new>
#include <vector>

#include "python/kit/entry_guard.hpp"

namespace tavik::py {

void export_name(nb::module_& m, const char* name, nb::handle value) {
    if (PyObject_SetAttrString(m.ptr(), name, value.ptr()) != 0) throw nb::python_error();
    // Only a missing attribute leads to a new empty list; any other lookup error propagates.
    PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(m.ptr(), "__all__", all) != 0) {
            Py_XDECREF(all);
            throw nb::python_error();
        }
    }
    PyObject* key = PyUnicode_FromString(name);
    int rc = key ? PyList_Append(all, key) : -1;
    Py_XDECREF(key);
    // Both paths leave `all` as a new reference, released whether or not the append worked.
    Py_DECREF(all);
    if (rc != 0) throw nb::python_error();
}

bool dict_put_u64(PyObject* dict, const char* key, std::uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) return false;
    const int rc = PyDict_SetItemString(dict, key, o);
    Py_DECREF(o);
    return rc == 0;
}

PyObject* heap_type(PyObject*& slot, PyType_Spec& type_spec) {
    // Callers hold the interpreter lock, which serialises the first creation.
    if (slot) return slot;
    try {
        std::vector<PyType_Slot> slots;
        // Copies the caller's zero-terminated slots so guard_slots can rewrite entries without
        // touching the spec.
        for (const PyType_Slot* s = type_spec.slots; s->slot != 0; ++s) slots.push_back(*s);
        slots.push_back({0, nullptr});
        if (!guard_slots(slots)) return nullptr;
        PyType_Spec guarded_spec = type_spec;
        guarded_spec.slots = slots.data();
        // On failure `slot` stays nullptr, so a later call tries again.
        slot = PyType_FromSpec(&guarded_spec);  // copies the slots
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return slot;
}

void export_type(nb::module_& m, const char* name, PyObject*& slot, PyType_Spec& type_spec) {
    if (!heap_type(slot, type_spec)) throw nb::python_error();
    export_name(m, name, slot);
}

void add_function(nb::module_& m, PyMethodDef* def, PyObject* self) {
    PyObject* module_name = PyModule_GetNameObject(m.ptr());
    if (!module_name) throw nb::python_error();
    PyObject* fn = new_function(*def, self ? self : m.ptr(), module_name);
    Py_DECREF(module_name);
    if (!fn) throw nb::python_error();
    // If export_name throws, `owned` releases the function.
    nb::object owned = nb::steal(fn);
    export_name(m, def->ml_name, owned);
}

}  // namespace tavik::py
