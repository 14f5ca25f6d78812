// The extension module `_tavik`: multi-phase initialisation with one execution
// step that registers every class, submodule, exception type and function in a
// fixed order. `PyInit__tavik` is the only exported symbol.
#include "python/arrays/pool_value_classes.hpp"
#include "python/arrays/tensor.hpp"
#include "python/kit/fork_signals.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/runtime/forked_thread_end.hpp"
#include "python/runtime/node.hpp"
#include "python/runtime/params.hpp"
#include "python/runtime/scheduler.hpp"
#include "python/runtime/shm_tools.hpp"
#include "python/tf/perception.hpp"
#include "python/tf/transform.hpp"
#include "python/topic/release_at_exit.hpp"
#include "python/topic/topic.hpp"

namespace nb = nanobind;

namespace tavik::py {
namespace {

constexpr const char* kVersion = "TAVIK Python Bindings v0.4.1";

PyObject* get_version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyMethodDef g_get_version = {"get_version", get_version, METH_NOARGS,
                             "get_version()\n--\n\nGet TAVIK version information"};

// Registration, in the order users see in `__all__`; the first failing step
// ends the import with its error. Each numbered step has its place here; the
// steps marked "joins here" are added by the files that bind them.
void register_module(nb::module_& m) {
    export_value_class(m, kNodeInfo);  // 1 NodeInfo
    register_topic(m);                 // 2 Topic
    export_value_class(m, kScheduler);        // 3 Scheduler
    export_value_class(m, kNodeState);        // 4 NodeState
    export_value_class(m, kSchedulerConfig);  // 5 SchedulerConfig
    export_value_class(m, kMiss);             // 6 Miss
    export_value_class(m, kPriority);         // 7 Priority
    register_transform_classes(m);  // 8 Transform, 9 TransformFrame, 10 TransformFrameConfig, 11 get_timestamp_ns
    register_image(m);        // 12 Image
    register_pointcloud(m);   // 13 PointCloud
    register_depth_image(m);  // 14 DepthImage
    register_tensor(m);       // 15 Tensor
    register_tensor_pool(m);  // 16 TensorPool
    export_value_class(m, kParams);  // 17 Params
    export_value_class(m, kRate);  // 18 Rate
    register_perception_module(m);  // 19 the perception submodule
    register_drivers_module(m);     // 20 the hardware submodule
    register_message_classes(m);  // 21 the 75 message classes
    export_name(m, "TavikNotFoundError", not_found_error_type());  // 22
    export_name(m, "TavikTransformError", transform_error_type());  // 23
    export_name(m, "TavikTimeoutError", timeout_error_type());  // 24
    add_function(m, &g_get_version);  // 25
    register_time_functions(m);  // 26 time_now, 27 time_dt, 28 time_elapsed, 29 time_tick,
                                 // 30 time_budget_remaining, 31 time_rng_float
    // Not a module attribute: runs still in progress at interpreter exit are
    // stopped and their threads joined before the interpreter finalises.
    register_run_shutdown();
    // Not a module attribute either: a wait of the core for another process
    // (a pool slot it keeps locked) lets the program's other threads run.
    install_long_wait_hooks();
    // Nor this: what values that outlive the interpreter hold is given up
    // once it has finalised.
    register_release_at_exit();
    // Nor this: a fork() child whose only thread was one its parent started
    // ends as a program does when that thread ends.
    if (!arrange_forked_thread_end()) throw nb::python_error();
    // Nor this: no signal handler runs inside the interpreter's own fork
    // steps, threading's and logging's (registered before the import gate,
    // whose wait for imports comes first).
    if (!hold_signals_across_fork_steps()) throw nb::python_error();
    // Nor this: no import the extension makes inside its calls (numpy at a
    // first conversion, say) is under way at an os.fork().
    if (!install_import_gate()) throw nb::python_error();
    // Nor this: a fork() child gives back the borrows of objects its
    // parent's other threads kept with the interpreter lock released.
    prepare_kept_borrows();
    register_shm_tools(m);  // `_clean_shm` for the `tavik` command, not in `__all__`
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
    {Py_mod_exec, reinterpret_cast<void*>(guarded<&exec_module>)},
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
