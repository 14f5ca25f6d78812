/*
 * Matches a call's positional and keyword arguments to an ArgSpec, filling an array of borrowed
 * references with nullptr for each omitted parameter. Mismatches raise TypeError with
 * CPython-style texts. Both match_args overloads turn their input into a positional array plus
 * parallel keyword-name and keyword-value arrays, then hand them to match. A vectorcall without
 * keywords whose count fits fills the array directly. match checks the positional count, then
 * places keywords, then checks the required parameters, in that order.
 */
#include "python/kit/msg_args.hpp"

#include <memory>
#include <string>

namespace tavik::py {
namespace {

bool too_many_positional(const ArgSpec& sig, Py_ssize_t given) {
    // Agrees the verb with the count: 1 gives "was", 4 gives "were".
    const char* verb = given == 1 ? "was" : "were";
    // Without defaults a single count is shown; otherwise a range, as "from 0 to 3".
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     sig.function, sig.count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     sig.function, sig.required, sig.count, given, verb);
    }
    return false;
}

bool missing_required(const ArgSpec& sig, PyObject** out) {
    std::size_t missing = 0;
    // The total is counted first because the separators depend on it.
    for (std::size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i]) continue;
        ++listed;
        if (listed > 1) {
            // Example: with x, y and theta all missing, x is added bare, y after ", ", and theta
            // after ", and " (listed equals missing). That gives "'x', 'y', and 'theta'". With two
            // missing the text is "'x' and 'y'".
            if (missing == 2) names += " and ";
            else if (listed == missing) names += ", and ";
            else names += ", ";
        }
        names += '\'';
        names += sig.names[i];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.function, missing,
                 missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

// Index of the parameter called `name`, or -1.
Py_ssize_t find_param(const ArgSpec& sig, PyObject* name) {
    // Keyword names are usually the interned strings of the call site.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    // A name that cannot be encoded clears its error and counts as unknown, so the caller raises
    // the unexpected-keyword text instead.
    if (!text) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        const char* p = sig.names[i];
        // Lengths are compared first, so a key that only begins with a parameter name, or that
        // holds a NUL, does not match.
        if (std::char_traits<char>::length(p) == static_cast<std::size_t>(size) &&
            std::char_traits<char>::compare(p, text, static_cast<std::size_t>(size)) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool match(const ArgSpec& sig, PyObject* const* pos, Py_ssize_t npos, PyObject* const* kw_names,
           PyObject* const* kw_values, Py_ssize_t nkw, PyObject** out) {
    // Checked before filling `out`, which has room for only `count` entries.
    if (npos > static_cast<Py_ssize_t>(sig.count)) return too_many_positional(sig, npos);
    for (std::size_t i = 0; i < sig.count; ++i) {
        out[i] = static_cast<Py_ssize_t>(i) < npos ? pos[i] : nullptr;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_ssize_t index = find_param(sig, kw_names[k]);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.function,
                         kw_names[k]);
            return false;
        }
        // The slot is already taken, either by position or by an earlier keyword.
        if (out[index]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                         sig.names[index]);
            return false;
        }
        out[index] = kw_values[k];
    }
    // Only the first `required` slots must be set; a later nullptr means the parameter's default.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (!out[i]) return missing_required(sig, out);
    }
    return true;
}

}  // namespace

bool match_args(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                PyObject** out) {
    // Strips the offset flag from nargsf, leaving the positional count.
    Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    if (!kwnames) {
        // The common call: every argument by position.
        if (npos >= static_cast<Py_ssize_t>(sig.required) &&
            npos <= static_cast<Py_ssize_t>(sig.count)) {
            for (std::size_t i = 0; i < sig.count; ++i) {
                out[i] = static_cast<Py_ssize_t>(i) < npos ? args[i] : nullptr;
            }
            return true;
        }
        return match(sig, args, npos, nullptr, nullptr, 0, out);
    }
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall the keyword values follow the positionals in `args`. The kwnames tuple's
    // items are contiguous, so the address of item 0 serves as the name array.
    return match(sig, args, npos, &PyTuple_GET_ITEM(kwnames, 0), args + npos, nkw, out);
}

bool match_args(const ArgSpec& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
    // An empty tuple has no item 0 to address; match reads `pos` only below npos.
    PyObject* const* pos = npos ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return match(sig, pos, npos, nullptr, nullptr, 0, out);
    // Borrowed references from the dict stay valid: nothing runs Python code
    // while matching.
    PyObject* small_names[16];
    // Up to 16 keywords fit on the stack. More take one heap block, names in its first half and
    // values in its second: for example 20 keywords take 40 pointers, with the values starting at
    // offset 20.
    PyObject* small_values[16];
    PyObject** names = small_names;
    PyObject** values = small_values;
    std::unique_ptr<PyObject*[]> big;
    if (nkw > 16) {
        big.reset(new PyObject*[2 * nkw]);
        names = big.get();
        values = big.get() + nkw;
    }
    Py_ssize_t cursor = 0;
    PyObject* key;
    PyObject* value;
    Py_ssize_t k = 0;
    while (PyDict_Next(kwargs, &cursor, &key, &value)) {
        // A key that is not a str is refused here, because find_param expects text.
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        names[k] = key;
        values[k] = value;
        ++k;
    }
    // `k` now equals nkw, since nothing changed the dict while it was walked.
    return match(sig, pos, npos, names, values, nkw, out);
}

}  // namespace tavik::py
