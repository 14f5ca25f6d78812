// Core errors become Python exceptions: the class follows the error's variant
// and the message is the display text with the help hint appended.
#include <gtest/gtest.h>

#include "python/kit/kit.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;

// Checks how the kit turns TavikError values into Python exceptions. It covers the class
// exception_class_for picks for each variant, the text exception_message builds, what raise_error
// leaves raised, and the three exception classes the kit creates. Tests call the kit from C++
// under the interpreter that g_env starts before any test.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new tavik::test::python::Interpreter);

// Returns "" and records a failure when the attribute is missing. The UTF-8 text is copied before
// v is released, because the buffer belongs to v.
std::string attr(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    EXPECT_NE(v, nullptr);
    std::string s = v ? PyUnicode_AsUTF8(v) : "";
    Py_XDECREF(v);
    return s;
}

struct Case {
    const char* label;
    TavikError error;
    // A getter rather than a class pointer, so the kit's own class functions and captureless
    // lambdas returning built-in classes fit one field.
    PyObject* (*expected)();
};

TEST(ErrorConversion, ClassFollowsVariant) {
    const std::vector<Case> cases = {
        {"Io", TavikError::io_errno(2), [] { return PyExc_OSError; }},
        {"Config", ConfigError::Other{"x"}, [] { return PyExc_ValueError; }},
        {"Communication", CommunicationError::TopicFull{"t"}, [] { return PyExc_RuntimeError; }},
        {"Node", NodeError::InitPanic{"n"}, [] { return PyExc_RuntimeError; }},
        {"Memory", MemoryError::OffsetOverflow{}, [] { return PyExc_MemoryError; }},
        {"Serialization", SerializationError::Other{"f", "r"}, [] { return PyExc_TypeError; }},
        {"NotFound", NotFoundError::Topic{"t"}, py::not_found_error_type},
        {"Resource", ResourceError::AlreadyExists{"a", "b"}, [] { return PyExc_RuntimeError; }},
        {"InvalidInput", ValidationError::Other{"x"}, [] { return PyExc_ValueError; }},
        {"Parse", ParseError::Custom{"t", "i", "r"}, [] { return PyExc_ValueError; }},
        {"InvalidDescriptor", TavikError::InvalidDescriptor{"bad"}, [] { return PyExc_ValueError; }},
        {"Transform", TransformError::Extrapolation{"f", 1, 2, 3}, py::transform_error_type},
        {"Timeout", TimeoutError{"r", Duration(1), {}}, py::timeout_error_type},
        {"Internal", TavikError::internal("m"), [] { return PyExc_RuntimeError; }},
        {"Contextual", TavikError::context("c", TavikError::io("e")), [] { return PyExc_RuntimeError; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Pointer equality: the exact class is required, not a subclass.
        EXPECT_EQ(py::exception_class_for(c.error), c.expected());
    }
}

TEST(ErrorConversion, MessageCarriesHintWhenThereIsOne) {
    TavikError with_hint = NotFoundError::WithSuggestion{"Topic", "cmd_vl", "cmd_vel"};
    EXPECT_EQ(py::exception_message(with_hint),
              "Not found: Topic 'cmd_vl' not found. Did you mean 'cmd_vel'?\n  hint: Resource not found. A "
              "similar name was found \u2014 check the suggestion in the error message.");
    TavikError without_hint = NotFoundError::Parameter{"rate"};
    // With no hint, nothing is added to the display text.
    EXPECT_EQ(py::exception_message(without_hint), without_hint.to_string());
}

TEST(ErrorConversion, RaisedExceptionHasMessageAsOnlyArgument) {
    try {
        py::raise_error(TavikError::io("No such file"));
        FAIL() << "raise_error returned";
    } catch (nanobind::python_error& e) {
        // restore puts the carried error back on the indicator, so PyErr_Fetch below can take it.
        e.restore();
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns the fetched value into an exception instance, which the attribute and str
    // calls need.
    PyErr_NormalizeException(&type, &value, &tb);
    ASSERT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_OSError));
    PyObject* errno_attr = PyObject_GetAttrString(value, "errno");
    // An OSError made from a single argument leaves errno as None, so the message was the only
    // argument.
    EXPECT_EQ(errno_attr, Py_None);
    Py_XDECREF(errno_attr);
    PyObject* text = PyObject_Str(value);
    EXPECT_STREQ(PyUnicode_AsUTF8(text), "IO error: No such file");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

TEST(ErrorConversion, ExceptionTypesAreOncePerProcessAndDeriveFromException) {
    struct Type {
        PyObject* (*get)();
        const char* name;
        const char* doc;
    };
    const Type types[] = {
        {py::not_found_error_type, "TavikNotFoundError", "Raised when a topic, frame, or node is not found."},
        {py::transform_error_type, "TavikTransformError",
         "Raised when a coordinate transform fails (extrapolation, stale data)."},
        {py::timeout_error_type, "TavikTimeoutError", "Raised when a blocking operation times out."},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        PyObject* cls = t.get();
        // A second call yields the same object, so the class is made once per process.
        EXPECT_EQ(cls, t.get());
        EXPECT_EQ(attr(cls, "__name__"), t.name);
        EXPECT_EQ(attr(cls, "__module__"), "_tavik");
        EXPECT_EQ(attr(cls, "__doc__"), t.doc);
        // Exception must be the direct base; the checks below also keep the classes out of the
        // built-in branches their names suggest.
        EXPECT_EQ(reinterpret_cast<PyTypeObject*>(cls)->tp_base, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
        EXPECT_FALSE(PyObject_IsSubclass(cls, PyExc_RuntimeError));
        EXPECT_FALSE(PyObject_IsSubclass(cls, PyExc_LookupError));
        EXPECT_FALSE(PyObject_IsSubclass(cls, PyExc_TimeoutError));
    }
}

}  // namespace
