// Exceptions that a call took in while it went on (a node's callback, a
// signal handler) and raises once it has ended: taken out of the thread
// state as objects, and put together as the interpreter chains exceptions
// raised one while another is handled, so that none is lost and a
// SystemExit or KeyboardInterrupt is never hidden behind an ordinary
// exception. Under the interpreter lock.
#pragma once

#include <Python.h>

namespace tavik::py {

// The pending exception, normalised and carrying its traceback (a new
// reference), or nullptr when none is pending; the error indicator is
// cleared.
PyObject* fetch_raised() noexcept;

// Makes `raised` (an exception object; the reference is stolen) the pending
// exception again.
void restore_raised(PyObject* raised) noexcept;

// Whether `e` (an exception object) is a SystemExit or a KeyboardInterrupt:
// one asks the program to end.
bool asks_to_end(PyObject* e) noexcept;

// Clears the pending error when it is an ordinary one (an Exception): the
// failure a step that may fail expects and goes on without. A SystemExit or
// KeyboardInterrupt (the program asked to end, or Ctrl+C landed in the
// Python code the step ran) stays pending for the caller to pass on. True
// when no error is pending any more.
bool clear_ordinary_error() noexcept;

// `earlier` and `later` (either may be nullptr; both references stolen) as
// one exception to raise (a new reference): `later` with `earlier` at the
// end of its context chain, as the interpreter chains an exception raised
// while another is handled; but when only `earlier` asks the program to end,
// it stays on top, with `later` at the end of its chain. An exception that
// is in the other's chain already is not added again.
PyObject* chain_raised(PyObject* earlier, PyObject* later) noexcept;

}  // namespace tavik::py
