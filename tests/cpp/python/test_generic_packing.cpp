// The MessagePack packing of generic-topic values against an embedded
// interpreter, so that a sanitizer build checks what Python code run during
// packing can do to the containers being packed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "embedded_python.hpp"
#include "python/topic/topic_msgpack.hpp"

namespace {

using namespace tavik::test::python;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Runs statements in the shared globals.
void exec(const char* code) {
    PyObject* r = PyRun_String(code, Py_file_input, globals(), globals());
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr) << code;
    Py_DECREF(r);
}

// What the value of `expr` becomes through the payload limit of 4096 bytes:
// the repr of the value decoded from its bytes, "too large: <bytes reached>",
// or the error raised.
std::string through_payload(const char* expr) {
    PyObject* value = PyRun_String(expr, Py_eval_input, globals(), globals());
    if (!value) return eval(expr);
    std::array<std::uint8_t, 4096> bytes;
    const std::optional<std::size_t> n = tavik::py::msgpack_from_python(value, bytes);
    Py_DECREF(value);
    if (!n) {
        PyErr_Print();
        return "encoding failed";
    }
    if (*n > bytes.size()) return "too large: " + std::to_string(*n);
    PyObject* back = tavik::py::python_from_msgpack({bytes.data(), *n});
    if (!back) {
        PyErr_Print();
        return "decoding failed";
    }
    bind("back", back);
    return eval("repr(back)");
}

TEST(GenericPacking, WholeFloatsTravelAsFloats) {
    for (const char* expr : {"1.0", "-0.0", "0.0", "-2.0", "2.0 ** 53", "1e15", "1e300", "[1.0, 2.5]", "{'k': 3.0}"}) {
        PyObject* v = PyRun_String(expr, Py_eval_input, globals(), globals());
        ASSERT_NE(v, nullptr);
        bind("v", v);
        EXPECT_EQ(through_payload(expr), eval("repr(v)")) << expr;
    }
}

// The hostile values of the topic tests (tests/python/topic/generic_values.py).
void import_generic_values() {
    static const bool imported = [] {
        const std::string code = "import sys\nsys.path.insert(0, '" + std::string(TAVIK_REPO_DIR) +
                                 "/tests/python/topic')\nfrom generic_values import Endless, hostile, shared_references\n";
        exec(code.c_str());
        return true;
    }();
    (void)imported;
}

TEST(GenericPacking, PythonCodeRunWhilePackingCannotFreeWhatIsStillToBePacked) {
    import_generic_values();
    for (const char* shape : {"list", "dict", "outer list"}) {
        const std::string made = std::string("hostile('") + shape + "')";
        EXPECT_EQ(through_payload((made + "[0]").c_str()), eval("repr(" + made + "[1])")) << shape;
    }
}

TEST(GenericPacking, EncodingStopsOncePastTheLimit) {
    import_generic_values();
    EXPECT_EQ(through_payload("[0] * 5000"), "too large: 5003");
    EXPECT_EQ(through_payload("Endless()"), "too large: 4100");
    EXPECT_EQ(through_payload("'a' * 4094"), "too large: 4097");
    // 2**40 leaves: only the first few thousand are visited.
    EXPECT_EQ(through_payload("shared_references(40)").rfind("too large: ", 0), 0u);
    EXPECT_EQ(through_payload("'a' * 4093"), "\"'" + std::string(4093, 'a') + "'\"");
}

}  // namespace
