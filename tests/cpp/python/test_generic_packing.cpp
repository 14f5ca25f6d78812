// The MessagePack packing of generic-topic values against an embedded
// interpreter, so that a sanitizer build checks what Python code run during
// packing can do to the containers being packed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "embedded_python.hpp"
#include "python/topic_msgpack.hpp"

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

TEST(GenericPacking, PythonCodeRunWhilePackingCannotFreeWhatIsStillToBePacked) {
    exec(
        "class Emptying(set):\n"
        "    victim = None\n"
        "    def __iter__(self):\n"
        "        self.victim.clear()\n"
        "        return super().__iter__()\n"
        "def in_list():\n"
        "    s = Emptying({7})\n"
        "    v = [float('1.5'), s, 'x' * 10, [2]]\n"
        "    s.victim = v\n"
        "    return v\n"
        "def in_dict():\n"
        "    s = Emptying({7})\n"
        "    v = {'a': float('1.5'), 'b': s, 'c': [2], 'd': 'y' * 10}\n"
        "    s.victim = v\n"
        "    return v\n"
        "def in_outer_list():\n"
        "    s = Emptying({7})\n"
        "    v = [[s, [3]], {'k': 'z' * 10}, [4]]\n"
        "    s.victim = v\n"
        "    return v\n");
    EXPECT_EQ(through_payload("in_list()"), "\"[1.5, [7], 'xxxxxxxxxx', [2]]\"");
    EXPECT_EQ(through_payload("in_dict()"), "\"{'a': 1.5, 'b': [7], 'c': [2], 'd': 'yyyyyyyyyy'}\"");
    EXPECT_EQ(through_payload("in_outer_list()"), "\"[[[7], [3]], {'k': 'zzzzzzzzzz'}, [4]]\"");
}

TEST(GenericPacking, EncodingStopsOncePastTheLimit) {
    exec(
        "import itertools\n"
        "class Endless(set):\n"
        "    def __iter__(self):\n"
        "        return itertools.count()\n"
        "shared = []\n"
        "for _ in range(40):\n"
        "    shared = [shared, shared]\n");
    EXPECT_EQ(through_payload("[0] * 5000"), "too large: 5003");
    EXPECT_EQ(through_payload("Endless()"), "too large: 4100");
    EXPECT_EQ(through_payload("'a' * 4094"), "too large: 4097");
    // 2**40 leaves: only the first few thousand are visited.
    EXPECT_EQ(through_payload("shared").rfind("too large: ", 0), 0u);
    EXPECT_EQ(through_payload("'a' * 4093"), "\"'" + std::string(4093, 'a') + "'\"");
}

}  // namespace
