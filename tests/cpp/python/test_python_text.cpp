// Python texts as the runtime's own: whole, never cut, each character that
// is not printable UTF-8 escaped, the lines kept or not.
#include <gtest/gtest.h>

#include "embedded_python.hpp"
#include "python/kit/python_text.hpp"

namespace {

using namespace tavik;
using py::LineFeeds;

// Checks how shown_python_text and shown_str turn Python text into a std::string. Printable
// characters are kept as UTF-8, while NUL, lone surrogates, control characters and line separators
// become backslash escapes. A newline is kept as-is under LineFeeds::Keep and becomes \x0a under
// LineFeeds::Escape. Long text is never cut short. Each test evaluates an expression in the shared
// interpreter, converts the result and then releases the reference.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new tavik::test::python::Interpreter);

// Returns a new reference that the caller must release. On failure it returns nullptr after
// PyErr_Print reports the error, which also clears it so the next row starts with no error
// pending.
PyObject* evaluated(const char* code) {
    PyObject* o = PyRun_String(code, Py_eval_input, test::python::globals(), test::python::globals());
    EXPECT_NE(o, nullptr) << code;
    if (!o) PyErr_Print();
    return o;
}

TEST(PythonText, EveryCharacterIsKeptPrintableUtf8Shown) {
    struct Row {
        const char* code;
        std::string kept;     // LineFeeds::Keep
        std::string escaped;  // LineFeeds::Escape
    };
    std::string long_text(100000, 'x');
    long_text += "\\x00end";
    const std::vector<Row> rows = {
        {"'plain'", "plain", "plain"},
        {"'bad\\x00cut'", "bad\\x00cut", "bad\\x00cut"},
        {"'lone \\udcff surrogate \\ud800'", "lone \\udcff surrogate \\ud800", "lone \\udcff surrogate \\ud800"},
        {"__import__('os').fsdecode(b'/tmp/dir\\xff/node.py')", "/tmp/dir\\udcff/node.py", "/tmp/dir\\udcff/node.py"},
        {"'two\\nlines\\r\\t'", "two\nlines\\x0d\\x09", "two\\x0alines\\x0d\\x09"},
        {"'esc\\x1b[2J del\\x7f c1\\x85'", "esc\\x1b[2J del\\x7f c1\\x85", "esc\\x1b[2J del\\x7f c1\\x85"},
        {"'sep\\u2028par\\u2029'", "sep\\u2028par\\u2029", "sep\\u2028par\\u2029"},
        {"'caf\\xe9 \\u20ac \\U0001f916'", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96"},
        {"'x' * 100000 + '\\x00end'", long_text, long_text},
    };
    for (const Row& r : rows) {
        PyObject* o = evaluated(r.code);
        if (!o) continue;
        EXPECT_EQ(py::shown_python_text(o), r.kept) << r.code;
        EXPECT_EQ(py::shown_python_text(o, LineFeeds::Escape), r.escaped) << r.code;
        Py_DECREF(o);
    }
}

// str() of an object: its text as shown, a str subclass's too; nothing, with
// the error pending, when str() raises.
TEST(PythonText, StrOfAnObject) {
    PyObject* message = evaluated("ValueError('bad\\x00\\udcff')");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(py::shown_str(message), std::optional<std::string>("bad\\x00\\udcff"));
    Py_DECREF(message);
    // Here __str__ returns an instance of a str subclass, which str() accepts. Its text is shown
    // with the newline escaped.
    PyObject* sub = evaluated("type('S', (), {'__str__': lambda self: type('T', (str,), {})('sub\\nclass')})()");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(py::shown_str(sub, LineFeeds::Escape), std::optional<std::string>("sub\\x0aclass"));
    Py_DECREF(sub);
    PyObject* failing = evaluated("type('F', (), {'__str__': lambda self: 1 / 0})()");
    ASSERT_NE(failing, nullptr);
    // No text is produced when __str__ raises, and the ZeroDivisionError is left pending. The test
    // clears it so that later calls do not see it.
    EXPECT_EQ(py::shown_str(failing), std::nullopt);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
    PyErr_Clear();
    Py_DECREF(failing);
    PyObject* number = evaluated("42");
    // A value that is not a str yields an empty string rather than an error.
    EXPECT_EQ(py::shown_python_text(number), "");  // not a str
    Py_DECREF(number);
}

}  // namespace
