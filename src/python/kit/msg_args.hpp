// Matching call arguments to a parameter list, with the argument-error texts
// every message class, method and factory shares:
//   "Pose2D.__new__() missing 3 required positional arguments: 'x', 'y', and 'theta'"
//   "Point3.__new__() takes from 0 to 3 positional arguments but 4 were given"
//   "Point3.__new__() got an unexpected keyword argument 'q'"
//   "Point3.__new__() got multiple values for argument 'x'"
// Every parameter may be given by position or by keyword; the first
// `required` parameters have no default. A keyword the call does not take is
// shown as the program passed it, control characters and all, as CPython's
// own argument errors show it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tavik::py {

struct ArgSpec {
    const char* function;      // full name with parentheses: "Vector3.dot()"
    const char* const* names;  // parameter names in order
    std::size_t count;
    std::size_t required;

    template <std::size_t N>
    constexpr ArgSpec(const char* fn, const char* const (&params)[N], std::size_t req)
        : function(fn), names(params), count(N), required(req) {}
    constexpr ArgSpec(const char* fn, const char* const* params, std::size_t n, std::size_t req)
        : function(fn), names(params), count(n), required(req) {}
    // A function without parameters.
    constexpr explicit ArgSpec(const char* fn) : function(fn), names(nullptr), count(0), required(0) {}
};

// Vectorcall arguments: fills out[0..count) with borrowed references, nullptr
// for an omitted parameter. False with TypeError set on a mismatch.
bool match_args(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                PyObject** out);

// Tuple-and-dict arguments (tp_new and other classic calls).
bool match_args(const ArgSpec& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tavik::py
