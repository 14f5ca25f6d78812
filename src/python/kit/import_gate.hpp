// The modules the extension imports inside its calls (numpy at a first
// conversion, torch, the standard modules it uses), and fork().
//
// An import runs Python code and lets other threads run while it reads files
// or loads libraries. A thread that forks meanwhile gives the child the
// module half made, with the import's lock held by a thread the child does
// not have: the child's first use of the module waits for ever. So a module
// not imported yet is imported through a gate that a fork closes: os.fork()
// first waits (letting the other threads run) until no import through the
// gate is under way, and no new one starts before the fork has happened.
// Modules already imported pass without the gate, so conversions pay one
// lookup in sys.modules. numpy and torch are not imported with the package:
// numpy would add its import time to every program, torch seconds.
//
// The wait is bounded (a minute): an import that waits for something the
// forking thread holds would otherwise stop the fork for good; the fork then
// goes ahead as it did without the gate. A fork made from inside an import
// through the gate (by the module's own code) does not wait for itself.
#pragma once

#include <Python.h>

namespace tavik::py {

// PyImport_ImportModule(name) through the gate (see above): a new reference,
// or nullptr with the error set. Called with the interpreter lock held.
PyObject* import_module(const char* name);

// Registers the gate's steps with os.register_at_fork (once, at the
// extension's initialisation); false with the error set.
bool install_import_gate();

// os.register_at_fork with a function made of each step given (null: none);
// false with the error set.
bool register_at_fork(const PyMethodDef* before, const PyMethodDef* after_in_parent,
                      const PyMethodDef* after_in_child);

}  // namespace tavik::py
