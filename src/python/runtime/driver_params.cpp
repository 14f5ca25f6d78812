// NodeParams: read-only, dict-like access to the parameters of one driver
// entry of the project manifest, each value converted to a plain Python
// object by the first typed read that takes it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "python/kit/kit.hpp"
#include "python/runtime/params.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// Each scalar converter returns a new reference, or null with the Python error set when the object
// cannot be made.
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(const std::string& v) { return str_result(v); }

// Builds a list of the same length by converting each element with the matching scalar overload;
// an empty vector gives an empty list.
template <class T>
PyObject* to_py(const std::vector<T>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    for (std::size_t i = 0; list && i < items.size(); ++i) {
        PyObject* item = to_py(static_cast<T>(items[i]));
        // A failed element drops the partly filled list and stops the loop, so null comes back
        // with that element's error set.
        if (!item) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The value as the first of the typed reads that takes it; `*out` stays
// null (no error) when none does.
template <class... T>
bool first_read(const NodeParams& p, const std::string& key, PyObject** out) {
    // Each typed read is tried in the listed order; once one succeeds, the later attempts return
    // at once, so a value several reads would take gets the earliest type.
    bool found = false;
    auto attempt = [&]<class U>(std::type_identity<U>) {
        if (found) return;
        auto r = p.get<U>(key);
        if (!r.ok()) return;
        found = true;
        *out = to_py(r.value());
    };
    (attempt(std::type_identity<T>{}), ...);
    // False only when a read took the value but its conversion failed: then a Python error is set
    // and the caller returns null.
    return !found || *out != nullptr;
}

// The value of a present key; nullptr with RuntimeError when no Python type
// fits it (date-times, tables, mixed or nested arrays).
PyObject* toml_to_python(const NodeParams& p, const std::string& key) {
    PyObject* out = nullptr;
    // Scalars come before arrays, and bool before int64 before double, so a value both the int64
    // and double reads take comes back as a Python int.
    if (!first_read<bool, std::int64_t, double, std::string, std::vector<std::int64_t>, std::vector<double>,
                    std::vector<std::string>, std::vector<bool>>(p, key, &out))
        return nullptr;
    // No read took the value: the key is escaped of control characters before it goes into the
    // message.
    if (!out) raise_text(PyExc_RuntimeError, fmt::format("driver param '{}': unsupported TOML type", sys::escape_control_chars(key)));
    return out;
}

const NodeParams& params_of(PyObject* self) { return unbox<NodeParams>(self); }

// The value of `key` (`key_object` as the caller passed it).
PyObject* value_or_key_error(PyObject* self, const std::string& key, PyObject* key_object) {
    // The KeyError carries the key object the caller passed, not the converted string.
    if (!params_of(self).has(key)) return raise_key_error(key_object);
    return toml_to_python(params_of(self), key);
}

const char* const kKeyParam[] = {"key"};

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once on the first call and shared by later calls.
    static const ArgSpec sig("NodeParams.get()", kKeyParam, 1);
    PyObject* a[1];
    std::string key;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_string(a[0], &key, "key")) return nullptr;
    return value_or_key_error(self, key, a[0]);
}

PyObject* get_or(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key", "default"};
    static const ArgSpec sig("NodeParams.get_or()", names, 2);
    PyObject* a[2];
    std::string key;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_string(a[0], &key, "key")) return nullptr;
    // An absent key, or a present one whose type no read takes (the RuntimeError), both give the
    // default; any other error propagates.
    if (params_of(self).has(key)) {
        if (PyObject* v = toml_to_python(params_of(self), key)) return v;
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;  // memory exhausted: not a default
        PyErr_Clear();
    }
    // The default is handed back as a new reference, as the method protocol requires.
    return Py_NewRef(a[1]);
}

PyObject* has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeParams.has()", kKeyParam, 1);
    PyObject* a[1];
    std::string key;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_string(a[0], &key, "key")) return nullptr;
    return bool_result(params_of(self).has(key));
}

PyObject* keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NodeParams.keys()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return str_list(params_of(self).keys());
}

// Backs len(params).
Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(params_of(self).size()); }

PyObject* subscript(PyObject* self, PyObject* key_object) {
    std::string key;
    if (!arg_string(key_object, &key, "key")) return nullptr;
    return value_or_key_error(self, key, key_object);
}

// Per the sq_contains protocol: -1 with the error set for a key that is not a string, else 1 or 0;
// the value is never converted.
int contains(PyObject* self, PyObject* key_object) {
    std::string key;
    if (!arg_string(key_object, &key, "key")) return -1;
    return params_of(self).has(key) ? 1 : 0;
}

// The names are sorted so the text does not depend on the order keys() returns them; values are
// left out.
PyObject* repr(PyObject* self) {
    std::vector<std::string> names = params_of(self).keys();
    std::sort(names.begin(), names.end());
    return str_result(fmt::format("NodeParams({})", fmt::join(names, ", ")));
}

// The "name($self, ...)\n--\n\n" prefix gives each method a text signature that Python's inspect
// reads.
const PyMethodDef kMethods[] = {
    method("get", get,
           "get($self, key)\n--\n\nGet a param value by key.\n\n"
           "Returns the value converted to the appropriate Python type.\n"
           "Raises ``KeyError`` if the key is not found."),
    method("get_or", get_or, "get_or($self, key, default)\n--\n\nGet a param value, returning *default* if not found."),
    method("has", has, "has($self, key)\n--\n\nCheck if a param key exists."),
    method("keys", keys, "keys($self)\n--\n\nReturn all param keys."),
};

// These slots let Python use the object as a read-only mapping: len(), p[key] and key in p.
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
};

}  // namespace

// The parameters never change after creation, so members need no borrow.
const ValueClass kNodeParams = value_class<NodeParams>(
    "NodeParams",
    "Typed access to node config params from tavik.toml.\n\n"
    "Wraps the params from a `[hardware.NAME]` config table.  Values are\n"
    "auto-converted from TOML types to Python types (str, int, float, bool, list).",
    nullptr, kMethods, {}, kSlots);

// The parameters are moved into a new Python object; null with the error set when boxing fails.
PyObject* make_node_params(NodeParams params) { return box(kNodeParams, std::move(params)); }

}  // namespace tavik::py
