// The extension module `_tavik`: multi-phase initialisation with one execution
// step that registers every class, submodule, exception type and function in a
// fixed order. `PyInit__tavik` is the only exported symbol.
#include "python/kit.hpp"
#include "python/msg_classes.hpp"
#include "python/tensor.hpp"
#include "python/topic.hpp"

namespace nb = nanobind;

namespace tavik::py {
namespace {

constexpr const char* kVersion = "TAVIK Python Bindings v0.4.1";

PyObject* get_version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyMethodDef g_get_version = {"get_version", get_version, METH_NOARGS,
                             "get_version()\n--\n\nGet TAVIK version information"};

// Registration, in the order users see in `__all__`; the first failing step
// ends the import with its error.
void register_module(nb::module_& m) {
    register_topic(m);
    register_tensor(m);
    register_tensor_pool(m);
    register_message_classes(m);
    export_name(m, "TavikNotFoundError", not_found_error_type());
    export_name(m, "TavikTransformError", transform_error_type());
    export_name(m, "TavikTimeoutError", timeout_error_type());
    add_function(m, &g_get_version);
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'",
                     Py_TYPE(module)->tp_name);
        return -1;
    }
    if (!nb::register_module(module)) return -1;
    try {
        nb::module_ m = nb::borrow<nb::module_>(module);
        register_module(m);
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavik",
    "TAVIK Python Bindings",
    0,        // no per-module state
    nullptr,  // no method table: functions are added during execution
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tavik::py

extern "C" NB_EXPORT PyObject* PyInit__tavik(void) {
    return PyModuleDef_Init(&tavik::py::g_module_def);
}
