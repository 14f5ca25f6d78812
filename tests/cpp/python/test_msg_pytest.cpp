// The Python tests of the actuation and navigation classes and of sequence
// arguments, run inside this executable against the classes linked into it,
// so that a sanitizer build checks every conversion, buffer and borrow they
// exercise. A module `tavik._tavik` holding the registered message classes
// stands in for the extension. Skipped when pytest cannot be imported.
#include <gtest/gtest.h>

#include <string>

#include "python/kit/kit.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik::py;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new tavik::test::python::Interpreter);

// The repository root, from the build (__FILE__ may be relative to the build
// directory when the compiler cache rewrites paths).
const std::string kRepo = TAVIK_REPO_DIR;

const char* const kTestFiles[] = {
    "messages/test_motor_servo.py",         "messages/test_drive_pid.py",
    "messages/test_trajectory.py",          "messages/test_force.py",
    "messages/test_contact.py",             "messages/test_tactile.py",
    "messages/test_velocity_obstacles.py",  "messages/test_nav_goal.py",
    "messages/test_paths.py",               "messages/test_grids.py",
    "kit/test_sequence_arguments.py",       "kit/test_buffer_arguments.py",
};

TEST(ActuationPythonTests, PassAgainstTheLinkedClasses) {
    std::string site = kRepo + "/.venv/lib/python3.11/site-packages";
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_FromString(site.c_str());
    PyList_Append(path, entry);
    Py_DECREF(entry);
    PyObject* pytest = PyImport_ImportModule("pytest");
    if (!pytest) {
        PyErr_Clear();
        GTEST_SKIP() << "pytest is not importable from " << site;
    }

    PyObject* package = PyModule_New("tavik");
    PyObject* module = PyModule_New("tavik._tavik");
    nb::module_ m = nb::borrow<nb::module_>(module);
    register_message_classes(m);
    PyObject_SetAttrString(package, "_tavik", module);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyDict_SetItemString(modules, "tavik", package);
    PyDict_SetItemString(modules, "tavik._tavik", module);

    PyObject* args = PyList_New(0);
    for (const char* arg : {"-q", "-p", "no:cacheprovider", "-p", "no:randomly"}) {
        PyObject* a = PyUnicode_FromString(arg);
        PyList_Append(args, a);
        Py_DECREF(a);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer stops the process on an impossible allocation
    // instead of failing it, so the MemoryError cases cannot run here.
    for (const char* arg : {"-k", "not cannot_be_allocated"}) {
        PyObject* a = PyUnicode_FromString(arg);
        PyList_Append(args, a);
        Py_DECREF(a);
    }
#endif
    for (const char* file : kTestFiles) {
        PyObject* a = PyUnicode_FromString((kRepo + "/tests/python/" + file).c_str());
        PyList_Append(args, a);
        Py_DECREF(a);
    }
    PyObject* rc = PyObject_CallMethod(pytest, "main", "O", args);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(PyLong_AsLong(rc), 0) << "pytest failures (see the output above)";
    Py_DECREF(rc);
    Py_DECREF(args);
    Py_DECREF(module);
    Py_DECREF(package);
    Py_DECREF(pytest);
}

}  // namespace
