// The Python classes over runtime parameters and the project manifest:
// Params (a parameter store of its own) with its key iterator, NodeParams
// (one driver entry's parameters, read-only) and the hardware submodule that
// loads driver entries.
#pragma once

#include <Python.h>

#include <string>

#include "params/node_params.hpp"
#include "python/kit/value_class.hpp"

namespace tavik::py {

extern const ValueClass kParams;
extern const ValueClass kParamsKeyIter;
extern const ValueClass kNodeParams;

// Sets KeyError whose one argument is the text of `key` (a str, as the
// caller passed it) between single quotes ('pid_kp', quotes included);
// returns nullptr.
PyObject* raise_key_error(PyObject* key);

// A new NodeParams object holding `params`; nullptr with the error set.
PyObject* make_node_params(NodeParams params);

// Builds the submodule "hardware", attaches it to `parent` and enters it in
// sys.modules as "tavik._tavik.hardware" and "tavik._tavik.drivers".
void register_drivers_module(nb::module_& parent);

}  // namespace tavik::py
