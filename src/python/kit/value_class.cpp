/*
 * Creates a heap type object from a ValueClass table on first use and records each type against
 * its table, so that the shared tp_new and vectorcall entry points find a class's constructor. The
 * strings and sentinel-ended tables a type points into live in a ClassState that is never freed.
 * Argument helpers for fixed-length float arrays, strings and optional values, and a builder of
 * str lists, complete it.
 */
#include "python/kit/value_class.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "python/kit/entry_guard.hpp"
#include "python/kit/msg_method.hpp"

namespace tavik::py {
namespace {

// Strings and tables the type objects point into, kept for the process.
struct ClassState {
    // The spec's name: PyType_FromSpec takes the part after the last dot as __name__ and the part
    // before it as __module__.
    std::string qualified_name;
    // Copies of the table's entries followed by a zeroed sentinel entry, as the interpreter
    // requires.
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
};

// Type object -> table, written once per class under the interpreter lock.
std::vector<std::pair<PyTypeObject*, const ValueClass*>>& known_types() {
    // Allocated and never destroyed, so it stays valid for as long as the process runs.
    static auto* types = new std::vector<std::pair<PyTypeObject*, const ValueClass*>>;
    return *types;
}

// A linear scan; nullptr for a type that was not created here.
const ValueClass* class_of(PyTypeObject* type) {
    for (const auto& [t, cls] : known_types())
        if (t == type) return cls;
    return nullptr;
}

// Calls through tp_new (Name.__new__(Name, ...)) reach the same constructor
// as a call of the class.
PyObject* value_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const ValueClass* cls = class_of(type);
    if (!cls || !cls->construct) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    // Turns the tuple and dict convention into vectorcall form: positional values first, then the
    // keyword values in dict order, with their names in a kwnames tuple. Name(1, 2, x=3) gives the
    // stack [1, 2, 3], nargs 2 and kwnames ("x",).
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw > 0) {
        kwnames = nb::steal(PyTuple_New(nkw));
        if (!kwnames.is_valid()) return nullptr;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so the key is increfed; the values stay
            // borrowed from the dict for the call.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), i, key);
            stack[static_cast<std::size_t>(nargs + i)] = value;
            ++i;
        }
    }
    return cls->construct(reinterpret_cast<PyObject*>(type), stack.data(), static_cast<std::size_t>(nargs),
                          kwnames.is_valid() ? kwnames.ptr() : nullptr);
}

// Installed only on types created with a constructor, and each is recorded before create_type
// returns, so the lookup finds a table.
PyObject* value_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const ValueClass* cls = class_of(reinterpret_cast<PyTypeObject*>(callable));
    return cls->construct(callable, args, nargsf, kwnames);
}

PyTypeObject* create_type(const ValueClass& cls) {
    auto* st = new ClassState;
    // With no module and the name "Name", this gives "builtins.Name".
    st->qualified_name = std::string(cls.module ? cls.module : "builtins") + "." + cls.name;
    st->methods.assign(cls.methods.begin(), cls.methods.end());
    st->methods.push_back({});
    st->getset.assign(cls.getset.begin(), cls.getset.end());
    st->getset.push_back({});
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(cls.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)},
        {Py_tp_free, reinterpret_cast<void*>(cls.traverse ? PyObject_GC_Del : PyObject_Free)},
        {Py_tp_methods, st->methods.data()},
        {Py_tp_getset, st->getset.data()},
    };
    if (cls.construct) slots.push_back({Py_tp_new, reinterpret_cast<void*>(value_new)});
    if (cls.traverse) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(cls.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(cls.clear)});
    }
    slots.insert(slots.end(), cls.slots.begin(), cls.slots.end());
    // The zero slot ends the list.
    slots.push_back({0, nullptr});
    if (!guard_slots(slots)) {
        delete st;
        return nullptr;
    }
    // An immutable type refuses attribute assignment; without a constructor, the class also cannot
    // be called to create instances.
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (cls.traverse) flags |= Py_TPFLAGS_HAVE_GC;
    if (!cls.construct) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec sig = {st->qualified_name.c_str(), static_cast<int>(cls.basicsize), 0, flags, slots.data()};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&sig));
    if (!type) {
        delete st;
        return nullptr;
    }
    // Calling the class then reaches the constructor directly, without the argument tuple and dict
    // that tp_new needs.
    if (cls.construct) type->tp_vectorcall = guarded<&value_vectorcall>;
    // An immutable type refuses setattr: constants go straight into its dict.
    for (const ClassConstant& c : cls.constants) {
        PyObject* v = c.text ? PyUnicode_FromString(c.text) : PyLong_FromLongLong(c.number);
        // A failure to create the value or to insert it drops the new type together with its
        // state.
        const int rc = v ? PyDict_SetItemString(type->tp_dict, c.name, v) : -1;
        Py_XDECREF(v);
        if (rc < 0) {
            Py_DECREF(type);
            delete st;
            return nullptr;
        }
    }
    // The dict was written directly, so the type's attribute cache must be invalidated.
    if (!cls.constants.empty()) PyType_Modified(type);
    // The type is recorded only once it is fully built; every failure before this point leaves the
    // table's type unset.
    known_types().emplace_back(type, &cls);
    cls.type = type;  // one reference, kept for the process
    return type;
}

}  // namespace

PyTypeObject* value_class_type(const ValueClass& cls) {
    // The interpreter lock serialises creation.
    if (cls.type) return cls.type;
    return create_type(cls);
}

void export_value_class(nb::module_& m, const ValueClass& cls) {
    PyTypeObject* type = value_class_type(cls);
    if (!type) throw nb::python_error();
    export_name(m, cls.name, reinterpret_cast<PyObject*>(type));
}

// An exact type match; while cls.type is unset, no object can match.
bool is_value_instance(PyObject* o, const ValueClass& cls) { return cls.type != nullptr && Py_TYPE(o) == cls.type; }

bool arg_f64_array(PyObject* o, double* out, std::size_t n, const char* param) {
    const Conv conv = array(Kind::F64, static_cast<std::uint32_t>(n));
    Staged staged;
    bool ok = stage(o, conv, staged);
    // The staged count may differ from n: with n 3, a list of two numbers gives "expected a
    // sequence of length 3 (got 2)".
    if (ok && staged.count != n) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zu)", n, staged.count);
        ok = false;
    }
    if (!ok) {
        add_param_note(param);
        return false;
    }
    // Written only after every check has passed, so `out` is untouched on failure.
    commit(staged, conv, out);
    return true;
}

bool arg_string(PyObject* o, std::string* out, const char* param) {
    std::string_view view;
    if (!arg_utf8(o, &view, param)) return false;
    try {
        // The copy may throw; that is turned into a MemoryError carrying the parameter note.
        out->assign(view);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_param_note(param);
        return false;
    }
    return true;
}

PyObject* str_list(const std::vector<std::string>& names) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(names.size()));
    // The loop stops once the list is cleared: a failed item frees the partly filled list and
    // nullptr is returned.
    for (std::size_t i = 0; out && i < names.size(); ++i) {
        PyObject* s = str_result(names[i]);
        if (!s) Py_CLEAR(out);
        else PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

bool arg_optional_string(PyObject* o, std::optional<std::string>* out, const char* param) {
    // An omitted argument or None leaves `out` exactly as it was.
    if (!o || o == Py_None) return true;
    std::string s;
    if (!arg_string(o, &s, param)) return false;
    *out = std::move(s);
    return true;
}

bool arg_optional_f64(PyObject* o, std::optional<double>* out, const char* param) {
    if (!o || o == Py_None) return true;
    double v = 0.0;
    // `out` is written only after the conversion succeeds.
    if (!arg(o, f64(), &v, param)) return false;
    *out = v;
    return true;
}

}  // namespace tavik::py
