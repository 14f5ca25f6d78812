/*
 * Converts Python values to JsonValue and back. json_from_python walks a value recursively through
 * convert, which picks the conversion by type: None, bool, int, str and float become scalars;
 * lists, tuples, sets and other Sequences become arrays; dicts, other Mappings and dataclass
 * instances become objects. The array and object helpers take a snapshot that is a new reference,
 * and they release it whether they succeed or fail. Each nested container adds one to the depth,
 * which is checked against kMaxParamNesting before the container is converted. A failure leaves a
 * Python exception set, and json_to_python builds new objects, returning nullptr with the error
 * set.
 */
#include "python/json_convert.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "params/json_value.hpp"
#include "python/msg_convert.hpp"

namespace tavik::py {
namespace {

// Returns false, so callers can write `return fail(...)` or `ok = fail(...)`.
bool fail(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return false;
}

// collections.abc.<name>, imported once and kept for the process.
PyObject* abc_class(PyObject*& slot, const char* name) {
    // A failed import leaves the slot empty, so a later call tries again. The error stays set for
    // the caller.
    if (!slot) {
        PyObject* abc = PyImport_ImportModule("collections.abc");
        if (!abc) return nullptr;
        slot = PyObject_GetAttrString(abc, name);
        Py_DECREF(abc);
    }
    return slot;
}

// -1 error, 0 no, 1 yes.
int is_abc_instance(PyObject* o, PyObject*& slot, const char* name) {
    PyObject* cls = abc_class(slot, name);
    // A failed import also gives -1, with the error set.
    return cls ? PyObject_IsInstance(o, cls) : -1;
}

bool int_value(PyObject* o, JsonValue* out) {
    int overflow = 0;
    // The signed range is tried first. overflow > 0 means the value is above the int64 maximum, so
    // the unsigned path can still hold up to 2^64-1. For example, 2**63 becomes a uint64, while
    // -2**63-1 has overflow < 0 and goes straight to the byte check.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        // -1 is a valid value here; only a pending error marks a failure.
        if (v == -1 && PyErr_Occurred()) return false;
        *out = JsonValue(static_cast<std::int64_t>(v));
        return true;
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            *out = JsonValue(static_cast<std::uint64_t>(u));
            return true;
        }
        // Drops the OverflowError, so the byte check below starts with no error set.
        PyErr_Clear();
    }
    // Within 128 bits the number is merely out of a parameter's range; beyond
    // that the interpreter's own overflow text says why.
    unsigned char bytes[16];
    // Packs the value as signed little-endian into 16 bytes. For example, 2**64 fits and is
    // reported as out of range, while 2**200 fails and keeps the interpreter's OverflowError.
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(o), bytes, sizeof bytes, 1, 1) == 0)
        return fail("number out of range");
    return false;
}

bool convert(PyObject* o, JsonValue* out, std::size_t depth);

// A list or map inside `depth` others would nest deeper than a parameter may
// (counted as the store counts); also bounds the recursion of a
// self-containing value.
bool too_deep(PyObject* items, std::size_t depth) {
    // A null snapshot gives false, so the caller reports its own pending error. The top-level
    // container has depth 0, and a refused snapshot is released here.
    if (!items || depth < kMaxParamNesting) return false;
    Py_XDECREF(items);
    return !fail(fmt::format("value nests deeper than {} levels", kMaxParamNesting));
}

// The items of a list snapshot (a new reference) converted in order.
bool list_value(PyObject* items, JsonValue* out, std::size_t depth) {
    if (!items || too_deep(items, depth)) return false;
    JsonValue::Array array;
    // The GET_SIZE and GET_ITEM macros suit both the list and tuple snapshots that convert passes
    // in.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    array.reserve(static_cast<std::size_t>(n));
    bool ok = true;
    // Stops at the first failure; the partial array is dropped and out is left unchanged.
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        JsonValue v;
        ok = convert(PySequence_Fast_GET_ITEM(items, i), &v, depth + 1);
        if (ok) array.push_back(std::move(v));
    }
    Py_DECREF(items);
    if (ok) *out = JsonValue(std::move(array));
    return ok;
}

// (key, value) pairs of a list snapshot (a new reference); keys must be str.
bool map_value(PyObject* pairs, JsonValue* out, std::size_t depth) {
    if (too_deep(pairs, depth)) return false;
    JsonValue::Object object;
    // A null snapshot (a failed items call) passes through with its error already set.
    bool ok = pairs != nullptr;
    // PyDict_Items, PyMapping_Items and dataclass_value all hand over a list, which the list
    // macros here need.
    const Py_ssize_t n = ok ? PyList_GET_SIZE(pairs) : 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            ok = fail("mapping items must be (key, value) pairs");
            break;
        }
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            ok = not_an_instance(key, "str");
            break;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        JsonValue v;
        ok = text && convert(PyTuple_GET_ITEM(pair, 1), &v, depth + 1);
        if (ok) object.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), std::move(v));
    }
    Py_XDECREF(pairs);
    if (ok) *out = JsonValue(std::move(object));
    return ok;
}

// A dataclass instance's fields by name.
bool dataclass_value(PyObject* o, PyObject* fields, JsonValue* out, std::size_t depth) {
    // Takes over the new reference to fields from the lookup. The field names come in the order of
    // that mapping.
    PyObject* names = PyMapping_Keys(fields);
    Py_DECREF(fields);
    if (!names) return false;
    PyObject* pairs = PyList_New(0);
    const Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; pairs && i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        PyObject* value = PyObject_GetAttr(o, name);
        PyObject* pair = value ? PyTuple_Pack(2, name, value) : nullptr;
        Py_XDECREF(value);
        // On any failure the pairs list is cleared and the loop stops. map_value then returns
        // false with the error set.
        if (!pair || PyList_Append(pairs, pair) != 0) Py_CLEAR(pairs);
        Py_XDECREF(pair);
    }
    Py_DECREF(names);
    return map_value(pairs, out, depth);
}

// The collections.abc classes, filled by abc_class on first use and kept for the process.
PyObject* g_sequence = nullptr;
PyObject* g_mapping = nullptr;

// The order of the checks matters. bool is tested before int because bool is an int subclass.
// bytes is rejected before the Sequence check, which it would otherwise pass.
bool convert(PyObject* o, JsonValue* out, std::size_t depth) {
    if (o == Py_None) {
        *out = JsonValue();
        return true;
    }
    if (PyBool_Check(o)) {
        *out = JsonValue(o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) return int_value(o, out);
    // A slice copy is walked instead of the list itself, since converting items can run Python
    // code that changes the list.
    if (PyList_Check(o)) return list_value(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX), out, depth);
    if (PyTuple_Check(o)) return list_value(Py_NewRef(o), out, depth);
    if (PyDict_Check(o)) return map_value(PyDict_Items(o), out, depth);
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &size);
        if (!text) return false;
        *out = JsonValue(std::string(text, static_cast<std::size_t>(size)));
        return true;
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) return fail("invalid type: byte array, expected any valid JSON value");
    if (PyFloat_Check(o)) {
        *out = JsonValue(PyFloat_AS_DOUBLE(o));
        return true;
    }
    // A set becomes an array in its iteration order.
    if (PyAnySet_Check(o)) {
        PyObject* items = PySequence_List(o);
        return items && list_value(items, out, depth);
    }
    int is = is_abc_instance(o, g_sequence, "Sequence");
    if (is < 0) return false;
    if (is) {
        PyObject* items = PySequence_List(o);
        return items && list_value(items, out, depth);
    }
    is = is_abc_instance(o, g_mapping, "Mapping");
    if (is < 0) return false;
    if (is) {
        PyObject* items = PyMapping_Items(o);
        return items && map_value(items, out, depth);
    }
    // A dataclass type also has __dataclass_fields__, but only instances convert.
    if (!PyType_Check(o)) {
        static PyObject* fields_name = PyUnicode_InternFromString("__dataclass_fields__");
        PyObject* fields = nullptr;
        // A missing attribute gives 0 with fields null and no error; only a negative result is a
        // real failure.
        if (!fields_name || _PyObject_LookupAttr(o, fields_name, &fields) < 0) return false;
        if (fields) return dataclass_value(o, fields, out, depth);
    }
    PyObject* qualname = PyType_GetQualName(Py_TYPE(o));
    const char* text = qualname ? PyUnicode_AsUTF8(qualname) : nullptr;
    const std::string name = text ? text : Py_TYPE(o)->tp_name;
    Py_XDECREF(qualname);
    // Clears any error from the name lookup before the message is set.
    PyErr_Clear();
    return fail(fmt::format("unsupported type: {}", name));
}

}  // namespace

bool json_from_python(PyObject* o, JsonValue* out) {
    if (convert(o, out, 0)) return true;
    // Errors raised along the way (a str key check, an __iter__ that fails)
    // are reported as the conversion's RuntimeError with their text.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        Py_XDECREF(type);
        Py_XDECREF(tb);
        Py_XDECREF(value);
        // If str() of the exception fails, its error is the one left set.
        if (!text) return false;
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
    return false;
}

PyObject* json_to_python(const JsonValue& v) {
    using T = JsonValue::Type;
    switch (v.type()) {
        case T::Null: Py_RETURN_NONE;
        case T::Bool: return PyBool_FromLong(*v.as_bool() ? 1 : 0);
        // The Signed and Unsigned split matches int_value, so integers of either range round-trip.
        case T::Unsigned: return PyLong_FromUnsignedLongLong(*v.as_unsigned());
        case T::Signed: return PyLong_FromLongLong(*v.as_signed());
        case T::Double: return PyFloat_FromDouble(*v.as_double());
        case T::String: {
            const std::string& s = *v.as_string();
            // Invalid UTF-8 is decoded with replacement characters instead of failing.
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
        }
        case T::Array: {
            const JsonValue::Array& a = *v.as_array();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
            for (std::size_t i = 0; list && i < a.size(); ++i) {
                PyObject* item = json_to_python(a[i]);
                // PyList_SET_ITEM steals the item. Clearing the list on failure also releases the
                // items stored so far and ends the loop.
                if (!item) Py_CLEAR(list);
                else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            }
            return list;
        }
        case T::Object: {
            PyObject* dict = PyDict_New();
            for (const auto& [key, value] : *v.as_object()) {
                if (!dict) break;
                PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
                PyObject* item = k ? json_to_python(value) : nullptr;
                // PyDict_SetItem does not steal, so k and item are released either way. Once dict
                // is cleared, the next pass breaks out of the loop.
                if (!item || PyDict_SetItem(dict, k, item) != 0) Py_CLEAR(dict);
                Py_XDECREF(k);
                Py_XDECREF(item);
            }
            return dict;
        }
    }
    // Reached only for a type outside the enum's cases.
    Py_RETURN_NONE;
}

}  // namespace tavik::py
