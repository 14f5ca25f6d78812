// C++ exceptions never unwind into the interpreter: every function the kit
// hands it (methods, properties, type slots, constructors, module functions,
// message-class tables) raises a Python exception instead, and the program
// goes on. Each test function below throws; without the guards the first
// call would end the test process.
#include <gtest/gtest.h>

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/time.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_class.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

// Checks that C++ exceptions thrown from functions the interpreter calls come out as Python
// exceptions, judged by snippet text. Three kinds of function are exercised: a heap type made by
// heap_type from the slot table below, a module function made by new_function, and a message class
// bound by bind_class. SetUpTestSuite creates them once, binds them in the shared globals and
// makes the instance `t` that every test uses. Most throwing functions pass their argument to
// throw_kind, so a snippet picks the exception by the number it passes.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// What the throwing functions throw, chosen by a number: 0 bad_alloc,
// 1 length_error, 2 runtime_error, 3 a Python error carried by
// nb::python_error, 4 something that is no std::exception, 5 bad_alloc
// with the interpreter lock released.
[[noreturn]] void throw_kind(long kind) {
    // Any kind other than 0 to 4 takes the default branch, so 5 is the released-lock case.
    switch (kind) {
        case 0: throw std::bad_alloc();
        // The test expects a bare "MemoryError: " for this kind, so this library text does not
        // reach Python.
        case 1: throw std::length_error("vector::_M_realloc_insert");
        case 2: throw std::runtime_error("disk on fire");
        case 3:
            PyErr_SetString(PyExc_ValueError, "carried through");
            // python_error takes the ValueError just set, and the test expects that exact error
            // back rather than a generic one.
            throw nanobind::python_error();
        case 4: throw 42;
        default: {
            // The throw leaves this block before the lock would be taken back by the closing
            // macro; the test afterwards checks that Python code still runs.
            Py_BEGIN_ALLOW_THREADS
            throw std::bad_alloc();
            Py_END_ALLOW_THREADS
        }
    }
}

long kind_of(PyObject* o) { return o ? PyLong_AsLong(o) : 0; }

// ---- a heap type through heap_type ----------------------------------------------------
struct Thrower {
    PyObject_HEAD
};

PyObject* fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    throw_kind(nargs > 0 ? kind_of(args[0]) : 0);
}
PyObject* noargs(PyObject*, PyObject*) { throw std::bad_alloc(); }
PyObject* one(PyObject*, PyObject* arg) { throw_kind(kind_of(arg)); }
PyObject* get(PyObject*, void*) { throw std::bad_alloc(); }
int set(PyObject*, PyObject* v, void*) { throw_kind(kind_of(v)); }
PyObject* repr(PyObject*) { throw std::bad_alloc(); }
Py_ssize_t length(PyObject*) { throw std::bad_alloc(); }
int contains(PyObject*, PyObject* key) { throw_kind(kind_of(key)); }
PyObject* item(PyObject*, PyObject* key) { throw_kind(kind_of(key)); }
PyObject* compare(PyObject*, PyObject*, int) { throw std::runtime_error("no order"); }
PyObject* add(PyObject*, PyObject*) { throw std::bad_alloc(); }
// With no arguments it allocates, which lets SetUpTestSuite make `t`; any first argument picks the
// exception, as in `Thrower(2)`.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject*) {
    if (PyTuple_GET_SIZE(args) > 0) throw_kind(kind_of(PyTuple_GET_ITEM(args, 0)));
    return type->tp_alloc(type, 0);
}
// Frees the object and drops the reference a heap-type instance holds on its type, then throws, so
// the failure comes after the object is gone, with no caller to reach.
void dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
    throw std::runtime_error("freed, then failed");
}

// fast is cast through a plain function pointer because its signature is not PyCFunction's; the
// flags tell the interpreter how to call it. The all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"fast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"noargs", noargs, METH_NOARGS, nullptr},
    {"one", one, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_getset[] = {
    {"value", get, set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Every function slot but tp_hash is one of the throwing functions above, so each slot shape is
// reached through the guard.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(item)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare)},
    {Py_nb_add, reinterpret_cast<void*>(add)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},  // the interpreter's own
    {0, nullptr},
};
PyType_Spec g_spec = {"guard_test.Thrower", sizeof(Thrower), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyObject* g_type = nullptr;

// ---- a module function and a message class --------------------------------------------
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    throw_kind(nargs > 0 ? kind_of(args[0]) : 0);
}
const PyMethodDef kFunction = {"throwing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

PyObject* msg_method(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { throw std::bad_alloc(); }
const PyMethodDef kMsgMethods[] = {method("grow", msg_method, "grow($self)\n--\n\n")};
const msg::Clock kClockDefaults{};
const MsgClass kGuardedClock{
    .record = record_info<msg::Clock>(),
    .doc = "Clock()\n--\n\nA clock whose method throws",
    .defaults = &kClockDefaults,
    .methods = kMsgMethods,
};

// Prints the traceback before asserting so a failing snippet shows why; the assertion returns only
// from exec and skips the decref of a null result.
void exec(const std::string& code) {
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals(), globals());
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr) << code;
    Py_DECREF(r);
}

class EntryGuard : public ::testing::Test {
protected:
    // Order matters: the type must exist before it is bound, and be bound before `t = Thrower()`
    // runs. The dictionary keeps its own reference to fn, so the local one is dropped.
    static void SetUpTestSuite() {
        ASSERT_NE(heap_type(g_type, g_spec), nullptr);
        PyDict_SetItemString(globals(), "Thrower", g_type);
        PyObject* fn = new_function(kFunction);
        ASSERT_NE(fn, nullptr);
        PyDict_SetItemString(globals(), "throwing", fn);
        Py_DECREF(fn);
        bind_class("GuardedClock", kGuardedClock);
        exec("t = Thrower()");
    }
};

TEST_F(EntryGuard, EveryKindOfExceptionBecomesItsPythonException) {
    const char* const raised[] = {"MemoryError: ", "MemoryError: ", "RuntimeError: disk on fire",
                                  "ValueError: carried through", "RuntimeError: unexpected C++ exception",
                                  "MemoryError: "};
    for (int kind = 0; kind < 6; ++kind) {
        SCOPED_TRACE(kind);
        // The sum check after the cases uses k too: for kind 2, sum(range(5)) is 10, which is
        // (2+3)*(2+2)/2.
        const std::string k = std::to_string(kind);
        // The c_str pointers come from temporaries that live until this full expression ends, so
        // they stay valid while run_cases runs.
        run_cases({
            {("t.fast(" + k + ")").c_str(), raised[kind]},
            {("t.one(" + k + ")").c_str(), raised[kind]},
            {("throwing(" + k + ")").c_str(), raised[kind]},
            {("t[" + k + "]").c_str(), raised[kind]},
            {("(" + k + " in t)").c_str(), raised[kind]},
            {("Thrower(" + k + ")").c_str(), raised[kind]},
            {("setattr(t, 'value', " + k + ")").c_str(), raised[kind]},
        });
        // The interpreter lock is held again after an exception that left a
        // released section: Python code runs on.
        EXPECT_EQ(eval("sum(range(" + k + " + 3))"), std::to_string((kind + 3) * (kind + 2) / 2));
    }
}

TEST_F(EntryGuard, EveryShapeOfEntryIsGuarded) {
    run_cases({
        {"t.noargs()", "MemoryError: "},
        {"t.value", "MemoryError: "},
        {"repr(t)", "MemoryError: "},
        {"len(t)", "MemoryError: "},
        {"t < t", "RuntimeError: no order"},
        {"t + 1", "MemoryError: "},
        {"GuardedClock().grow()", "MemoryError: "},
        {"'still running'", "'still running'"},
    });
}

// The hash slot filled with the interpreter's own function is left unwrapped, so the type still
// reports __hash__ as None.
TEST_F(EntryGuard, TheInterpretersOwnFunctionsStayAsTheyAre) {
    EXPECT_EQ(eval("Thrower.__hash__ is None"), "True");
}

// A dealloc has no caller to raise to: its failure is reported as
// unraisable, the program goes on, and an exception set before is kept.
TEST_F(EntryGuard, AFailingDeallocIsReportedAsUnraisable) {
    // Deleting the only reference runs dealloc, and the hook records what it throws. The default
    // hook is restored so later tests see normal reporting.
    exec("import sys\n"
         "seen = []\n"
         "sys.unraisablehook = lambda u: seen.append(f'{type(u.exc_value).__name__}: {u.exc_value}')\n"
         "doomed = Thrower()\n"
         "del doomed\n"
         "sys.unraisablehook = sys.__unraisablehook__\n");
    EXPECT_EQ(eval("seen"), "['RuntimeError: freed, then failed']");
    EXPECT_EQ(eval("'went on'"), "'went on'");
}

}  // namespace
