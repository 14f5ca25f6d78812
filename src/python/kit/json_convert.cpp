/*
 * Converts between Python objects and JsonValue parameter values in both directions.
 * json_from_python hands the object to convert. convert picks a branch by exact type checks first,
 * then by collections.abc and dataclass checks. Containers are first copied into a snapshot and
 * passed to list_value or map_value, which recurse with depth plus one. Every refusal is a
 * RuntimeError, and json_from_python rewrites other Exception errors met on the way into one.
 * json_to_python builds the reverse objects and returns nullptr with the error set at the first
 * failure.
 */
#include "python/kit/json_convert.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <string>

#include "params/json_value.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"

namespace tavik::py {
namespace {

// Always false, so a refusal reads `return fail(...)`; the text goes through raise_text, which
// escapes its control characters.
bool fail(const std::string& text) {
    raise_text(PyExc_RuntimeError, text);
    return false;
}

// collections.abc.<name>, imported once and kept for the process.
PyObject* abc_class(PyObject*& slot, const char* name) {
    // A failed import or attribute lookup leaves the slot null with the error set, so the next
    // call tries again.
    if (!slot) {
        PyObject* abc = import_module("collections.abc");
        if (!abc) return nullptr;
        slot = PyObject_GetAttrString(abc, name);
        Py_DECREF(abc);
    }
    return slot;
}

// -1 error, 0 no, 1 yes.
int is_abc_instance(PyObject* o, PyObject*& slot, const char* name) {
    PyObject* cls = abc_class(slot, name);
    return cls ? PyObject_IsInstance(o, cls) : -1;
}

bool int_value(PyObject* o, JsonValue* out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        // -1 is also a valid value, so only a pending error marks a failure.
        if (v == -1 && PyErr_Occurred()) return false;
        *out = JsonValue(static_cast<std::int64_t>(v));
        return true;
    }
    // Only an upward overflow tries the unsigned range: 2**63 becomes an Unsigned value, while
    // -2**63-1 skips straight to the 128-bit check.
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            *out = JsonValue(static_cast<std::uint64_t>(u));
            return true;
        }
        // Any error other than OverflowError propagates; an overflow falls through to the range
        // check.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    }
    // Within 128 bits the number is merely out of a parameter's range; beyond
    // that the interpreter's own overflow text says why.
    unsigned char bytes[16];
    // Signed and little-endian into 16 bytes: 2**64 fits and gives "number out of range", while
    // 2**200 fails with the interpreter's OverflowError, reworded later by json_from_python.
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(o), bytes, sizeof bytes, 1, 1) == 0)
        return fail("number out of range");
    return false;
}

bool convert(PyObject* o, JsonValue* out, std::size_t depth);

// The qualified name of the type of `o`, for a refusal's text.
std::string type_name(PyObject* o) {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(o));
    const char* text = qualname ? PyUnicode_AsUTF8(qualname) : nullptr;
    const std::string name = text ? text : Py_TYPE(o)->tp_name;
    Py_XDECREF(qualname);
    // Drops any error from the qualified-name lookup, so the caller's fail sets the only one.
    PyErr_Clear();
    return name;
}

// A list or map inside `depth` others would nest deeper than a parameter may
// (counted as the store counts); also bounds the recursion of a
// self-containing value. True with the error set.
bool too_deep(std::size_t depth) {
    // Top-level values start at depth 0, so kMaxParamNesting nested containers pass and one more
    // is refused.
    return depth >= kMaxParamNesting && !fail(fmt::format("value nests deeper than {} levels", kMaxParamNesting));
}

// The items of a tuple or list snapshot (a new reference, null when it could
// not be made) converted in order.
bool list_value(PyObject* snapshot, JsonValue* out, std::size_t depth) {
    // Stealing first releases the snapshot on every return, including the depth refusal.
    const nb::object items = nb::steal(snapshot);
    if (!items) return false;
    if (too_deep(depth)) return false;
    JsonValue::Array array;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    array.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        JsonValue v;
        // Items are read from the snapshot, so Python code run by a nested conversion cannot
        // change the sequence being walked.
        if (!convert(PySequence_Fast_GET_ITEM(items.ptr(), i), &v, depth + 1)) return false;
        array.push_back(std::move(v));
    }
    *out = JsonValue(std::move(array));
    return true;
}

// (key, value) pairs of a list snapshot (a new reference, null when it could
// not be made); keys must be str.
bool map_value(PyObject* snapshot, JsonValue* out, std::size_t depth) {
    const nb::object pairs = nb::steal(snapshot);
    if (!pairs) return false;
    if (too_deep(depth)) return false;
    JsonValue::Object object;
    const Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
        // A Mapping's items() may yield anything, so each entry is checked rather than assumed to
        // be a pair.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return fail("mapping items must be (key, value) pairs");
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key))
            return fail(fmt::format("keys of a mapping must be str, got a key of type '{}'", type_name(key)));
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        JsonValue v;
        // A key holding a lone surrogate cannot be encoded as UTF-8 and leaves text null with the
        // error set.
        if (!text || !convert(PyTuple_GET_ITEM(pair, 1), &v, depth + 1)) return false;
        // Duplicate keys, possible from a Mapping's items(), keep the last value.
        object.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), std::move(v));
    }
    *out = JsonValue(std::move(object));
    return true;
}

// A dataclass instance's fields by name.
bool dataclass_value(PyObject* o, PyObject* fields_ref, JsonValue* out, std::size_t depth) {
    // fields_ref is the new reference from the attribute lookup; stealing it releases it on every
    // path.
    const nb::object fields = nb::steal(fields_ref);
    const nb::object names = nb::steal(PyMapping_Keys(fields.ptr()));
    if (!names) return false;
    nb::object pairs = nb::steal(PyList_New(0));
    if (!pairs) return false;
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), i);
        const nb::object value = nb::steal(PyObject_GetAttr(o, name));
        if (!value) return false;
        const nb::object pair = nb::steal(PyTuple_Pack(2, name, value.ptr()));
        if (!pair || PyList_Append(pairs.ptr(), pair.ptr()) != 0) return false;
    }
    // Passed at the same depth, so a dataclass nests exactly like a dict of its fields.
    return map_value(pairs.release().ptr(), out, depth);
}

PyObject* g_sequence = nullptr;
PyObject* g_mapping = nullptr;

bool convert(PyObject* o, JsonValue* out, std::size_t depth) {
    if (o == Py_None) {
        *out = JsonValue();
        return true;
    }
    // Checked before int because True and False also pass PyLong_Check.
    if (PyBool_Check(o)) {
        *out = JsonValue(o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) return int_value(o, out);
    // A list is copied by slice; a tuple only gains a reference, since it cannot change.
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
    // Refused here because bytes and bytearray would otherwise match Sequence below and become
    // lists of numbers.
    if (PyBytes_Check(o) || PyByteArray_Check(o)) return fail("invalid type: byte array, expected any valid JSON value");
    if (PyFloat_Check(o)) {
        *out = JsonValue(PyFloat_AS_DOUBLE(o));
        return true;
    }
    // Sets become lists in their iteration order.
    if (PyAnySet_Check(o)) return list_value(PySequence_List(o), out, depth);
    int is = is_abc_instance(o, g_sequence, "Sequence");
    if (is < 0) return false;
    if (is) return list_value(PySequence_List(o), out, depth);
    is = is_abc_instance(o, g_mapping, "Mapping");
    if (is < 0) return false;
    if (is) return map_value(PyMapping_Items(o), out, depth);
    // A dataclass type itself also has __dataclass_fields__, so only instances take this branch.
    if (!PyType_Check(o)) {
        static PyObject* fields_name = PyUnicode_InternFromString("__dataclass_fields__");
        PyObject* fields = nullptr;
        if (!fields_name || _PyObject_LookupAttr(o, fields_name, &fields) < 0) return false;
        if (fields) return dataclass_value(o, fields, out, depth);
    }
    return fail(fmt::format("unsupported type: {}", type_name(o)));
}

}  // namespace

bool json_from_python(PyObject* o, JsonValue* out) {
    bool converted = false;
    try {
        converted = convert(o, out, 0);
    } catch (const std::bad_alloc&) {
        // Memory ran out for the value being built: every reference taken
        // on the way was owned and is released by now.
        PyErr_NoMemory();
        return false;
    }
    if (converted) return true;
    // Errors raised along the way (a str key check, an __iter__ that fails)
    // are reported as the conversion's RuntimeError with their text.
    // Memory running out stays a MemoryError.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_RuntimeError) &&
        !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        Py_XDECREF(type);
        Py_XDECREF(tb);
        Py_XDECREF(value);
        // When str() of the value fails, that error stays set instead.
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
        case T::Unsigned: return PyLong_FromUnsignedLongLong(*v.as_unsigned());
        case T::Signed: return PyLong_FromLongLong(*v.as_signed());
        case T::Double: return PyFloat_FromDouble(*v.as_double());
        case T::String: {
            const std::string& s = *v.as_string();
            // Invalid UTF-8 becomes U+FFFD rather than failing the conversion.
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
        }
        case T::Array: {
            const JsonValue::Array& a = *v.as_array();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
            for (std::size_t i = 0; list && i < a.size(); ++i) {
                PyObject* item = json_to_python(a[i]);
                // Clearing the list ends the loop and drops the items already stored.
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
                if (!item || PyDict_SetItem(dict, k, item) != 0) Py_CLEAR(dict);
                Py_XDECREF(k);
                Py_XDECREF(item);
            }
            return dict;
        }
    }
    // A type the switch does not list becomes None.
    Py_RETURN_NONE;
}

}  // namespace tavik::py
