// Entry guards: no C++ exception ever unwinds into the interpreter.
//
// Every function of the extension that the interpreter calls itself (built-in
// functions and methods, property getters and setters, type slots,
// constructors and vectorcalls) runs inside a guard that turns a C++
// exception escaping it into a Python exception; one unwinding through the
// interpreter's frames would end the process. The kit installs the guards
// where it builds function objects and types (export_type, heap_type,
// add_function, new_function, and the message and value classes), so no
// binding file writes one. The translation:
//   std::bad_alloc, std::length_error  MemoryError
//   nb::python_error                    the Python exception it carries
//   any other std::exception            RuntimeError with its text
//   anything else                       RuntimeError "unexpected C++ exception"
// A function that cannot report an error (tp_dealloc and the other void
// slots) reports it as unraisable. An exception that left a section which
// had released the interpreter lock takes the lock back first.
//
// The one unwind that passes through is the thread's own end: the
// interpreter's exit ends a daemon thread with pthread_exit where it takes
// the lock back, and that forced unwind must run to the thread's start. So
// no guard, and nothing a guard calls, is noexcept.
//
// Only the extension's own functions are guarded: the interpreter's (for
// instance PyObject_HashNotImplemented as tp_hash) stay as they are, so the
// interpreter still recognises them. tp_traverse, tp_clear, tp_free and
// tp_alloc are never guarded: they must neither fail nor allocate.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <type_traits>
#include <vector>

namespace tavik::py {

// Sets the Python exception for the C++ exception being handled; call it
// only from a catch block.
void set_error_from_exception();

// As above, then reports the exception as unraisable (for void slots); a
// Python exception set before is kept.
void report_exception_unraisable();

// What a guarded function returns after setting the error: nullptr for a
// pointer, -1 for a number, nothing for void (the error then reported as
// unraisable).
template <class R>
R failed_result() {
    if constexpr (std::is_void_v<R>) {
        report_exception_unraisable();
    } else {
        set_error_from_exception();
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else return static_cast<R>(-1);
    }
}

// The guard of a function known at compile time: guarded<&f> has f's
// signature.
template <auto F>
struct Guard;
template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
    static R call(A... a) {
        try {
            return F(a...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            return failed_result<R>();
        }
    }
};
template <auto F>
inline constexpr auto guarded = &Guard<F>::call;

// Guarded copies, made in place, of what a type or function object will
// call. False with SystemError set when an entry cannot be guarded (a slot
// of a shape the kit does not know, or every guard of a shape taken).
// guard_slots also replaces the method and property tables that Py_tp_methods
// and Py_tp_getset point to with guarded copies kept for the process.
bool guard_method(PyMethodDef& def);
bool guard_getset(PyGetSetDef& def);
bool guard_slots(std::vector<PyType_Slot>& slots);

// A built-in function object made from a guarded copy of `def` (kept for
// the process), bound to `self` with `module` as its __module__ (either may
// be nullptr); nullptr with the error set.
PyObject* new_function(const PyMethodDef& def, PyObject* self = nullptr, PyObject* module = nullptr);

}  // namespace tavik::py
