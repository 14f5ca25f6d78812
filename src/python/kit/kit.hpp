// The binding kit: what every binding file shares. Module registration keeps
// `__all__` in registration order; functions are real built-in functions with
// a text signature that `inspect.signature` reads; core errors become Python
// exceptions in one place.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "python/kit/entry_guard.hpp"

namespace tavik::py {

namespace nb = nanobind;

// Set `module.<name> = value` and append `name` to `module.__all__` (created by
// the first addition).
void export_name(nb::module_& m, const char* name, nb::handle value);

// `dict[key] = v` as a Python int; false with the error set.
bool dict_put_u64(PyObject* dict, const char* key, std::uint64_t v);

// The heap type made from `type_spec`, its functions guarded (entry_guard.hpp),
// created on first use and kept in `slot` for the life of the process;
// nullptr with the error set when it cannot be made.
PyObject* heap_type(PyObject*& slot, PyType_Spec& type_spec);

// The same, exported as `name` (throws nb::python_error on failure).
void export_type(nb::module_& m, const char* name, PyObject*& slot, PyType_Spec& type_spec);

// Add a built-in function made from `def` (whose ml_doc starts with the text
// signature: "name(args)\n--\n\ndocstring"), guarded, bound to the module, and
// export it. With `self`, the function is bound to that object instead (its
// first argument): state that the function keeps, which the interpreter then
// sees and releases with the module.
void add_function(nb::module_& m, PyMethodDef* def, PyObject* self = nullptr);

// The three exception types, created once per process on first use.
PyObject* not_found_error_type();
PyObject* transform_error_type();
PyObject* timeout_error_type();

// Set the Python error `type(text)` with the whole of `text`, never cut at a
// NUL. Every text the module raises goes through here or raise_lines (but the
// TypeError of a keyword a call does not take, which shows the keyword as
// CPython's own do, msg_args.hpp): a name in it is shown as names read from
// files are, each control character escaped (sys::escape_control_chars), so
// that a name cannot cut the text short, forge a line or move the cursor.
// The names a text is composed of are escaped where it is composed (a core
// error's display escapes those it holds); what is left here is a net: a line
// break that begins a continuation line, indented by two spaces (a core
// error's "  Caused by: " and "  hint: ", the lines of a transform lookup
// that failed), stays, and every other control character is escaped. Bytes
// that are not UTF-8 show as "\xNN". Returns nullptr, for
// `return raise_text(...)`.
PyObject* raise_text(PyObject* type, std::string_view text);

// As raise_text, keeping every line break of `text`: for a text in which
// every name was escaped where it was composed, whose lines are all the
// runtime's own (a topic's type mismatch goes on in lines of its own).
PyObject* raise_lines(PyObject* type, std::string_view text);

// `text` as raise_text shows it.
std::string shown_error_text(std::string_view text);

// The binding layer's exception for a failed internal check or a violated
// internal assumption: "_tavik.InternalError", derived from BaseException
// (not Exception), created once per process on first use; not exported.
// nullptr with the error set when it cannot be created.
PyObject* internal_error_type();

// Raise it with `message`; returns nullptr for `return raise_internal(...)`.
PyObject* raise_internal(const std::string& message);

// Raise it for a read at `index` of a list of `len` entries that does not hold
// it (a received count or an index beyond a fixed list's room): "index out of
// bounds: the len is {len} but the index is {index}"; returns nullptr.
PyObject* raise_out_of_bounds(std::uint64_t len, std::uint64_t index);

// The Python exception class and message for a core error: the display text,
// with "\n  hint: " and the hint when the error has one.
PyObject* exception_class_for(const TavikError& e);
std::string exception_message(const TavikError& e);

// Set the Python error for `e`; returns nullptr, so a CPython-style function
// can `return set_error(e);`.
PyObject* set_error(const TavikError& e);

// RuntimeError with the display text of `e` and no hint, as the scheduler
// and hardware classes report core errors; returns nullptr.
PyObject* set_runtime_error(const TavikError& e);

// Set the Python error for `e` and throw nb::python_error, so nanobind hands
// it to the caller unchanged.
[[noreturn]] void raise_error(const TavikError& e);

// Unwrap a core result, raising its error as a Python exception.
template <class T>
T unwrap(TResult<T>&& r) {
    if (!r.ok()) raise_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace tavik::py
