// Values as the topic layer hands them over: records copied out of message
// objects (those that own buffers included, then encoded and decoded) and
// received records wrapped in new objects, among them records no Python
// constructor can build: counts above their arrays' capacity, a contact that
// starts after its time stamp, force lists and cost buffers that disagree
// with their grid. Runs against an embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "messages/control.hpp"
#include "messages/cost_map.hpp"
#include "messages/force.hpp"
#include "messages/navigation.hpp"
#include "messages/occupancy_grid.hpp"
#include "messages/record.hpp"
#include "messages/tactile_array.hpp"
#include "python/kit/kit.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

// The names paired with each class here are the names the evaluated snippets below use, such as
// Vector3 and CostMap.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter({
    {"Vector3", &PyVector3},         {"JointCommand", &PyJointCommand},
    {"ForceCommand", &PyForceCommand}, {"ContactInfo", &PyContactInfo},
    {"GoalResult", &PyGoalResult},   {"TactileArray", &PyTactileArray},
    {"OccupancyGrid", &PyOccupancyGrid}, {"CostMap", &PyCostMap},
}));

// Evaluates one expression in the shared globals and returns a new reference that the caller must
// release, as the buffer and copy-out tests do. On failure the test is marked failed and null
// comes back.
PyObject* object(const std::string& code) {
    PyObject* r = PyRun_String(code.c_str(), Py_eval_input, globals(), globals());
    EXPECT_NE(r, nullptr) << code;
    return r;
}

// A count of 200 against 16 slots. The length and repr report the received count, each list stays
// at 16 entries, is_valid is False, and the adder refuses.
TEST(ReceivedMessages, JointCommandCountAboveSixteenReadsSixteenSlots) {
    msg::JointCommand c{};
    c.joint_count = 200;
    for (auto& name : c.joint_names) name[0] = 'j';
    receive("r", c);
    EXPECT_EQ(eval("len(r)"), "200");
    EXPECT_EQ(eval("len(r.names), len(r.positions), len(r.modes)"), "(16, 16, 16)");
    EXPECT_EQ(eval("r.is_valid()"), "False");
    EXPECT_EQ(eval("repr(r)"), "'JointCommand(200 joints, timestamp_ns=0)'");
    EXPECT_EQ(eval("r.add_position('x', 1.0)"), "ValueError: Maximum 16 joints supported");
}

TEST(ReceivedMessages, ContactStartingAfterItsStampLastsZeroSeconds) {
    // Pairs are (contact_start_time, timestamp_ns). Only the first yields time: 3'500'000'000 −
    // 1'000'000'000 ns = 2.5 s. A start after the stamp, equal to it, or zero all read 0.0.
    const std::pair<uint64_t, uint64_t> cases[] = {{1'000'000'000, 3'500'000'000}, {5, 4}, {0, 9}, {7, 7}};
    const char* expected[] = {"2.5", "0.0", "0.0", "0.0"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        msg::ContactInfo c{};
        c.contact_start_time = cases[i].first;
        c.timestamp_ns = cases[i].second;
        receive("r", c);
        EXPECT_EQ(eval("r.contact_duration_seconds()"), expected[i]) << i;
    }
}

TEST(ReceivedMessages, FieldsWithoutPropertiesTravelWithTheValue) {
    // built<T> evaluates the expression and copies the record out. This shows that force_mode
    // {1,1,1,0,0,0}, max_deviation 0.01 and gains of 1.0 come from the constructor even though
    // Python cannot read them.
    auto cmd = built<msg::ForceCommand>("ForceCommand(tx=1.0)");
    EXPECT_EQ(cmd.target_torque.x, 1.0);
    EXPECT_EQ(std::vector<int>(cmd.force_mode, cmd.force_mode + 6), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(cmd.max_deviation.y, 0.01);
    EXPECT_EQ(cmd.gains[5], 1.0);
    EXPECT_EQ(cmd.timestamp_ns, 0u);
    // surface_contact leaves only the z force axis on.
    auto contact = built<msg::ForceCommand>("ForceCommand.surface_contact(10.0, Vector3(0.0, 0.0, 2.0))");
    EXPECT_EQ(std::vector<int>(contact.force_mode, contact.force_mode + 6), (std::vector<int>{0, 0, 1, 0, 0, 0}));
    auto info = built<msg::ContactInfo>("ContactInfo()");
    EXPECT_EQ(info.contact_normal.z, 1.0);
    // with_timeout keeps the other fields of the value it is chained on, including max_deviation.
    auto timed = built<msg::ForceCommand>("ForceCommand.surface_contact(1.0, Vector3(1, 0, 0)).with_timeout(2.0)");
    EXPECT_EQ(timed.timeout_seconds, 2.0);
    EXPECT_EQ(timed.max_deviation.x, 0.01);
}

TEST(ReceivedMessages, WithErrorWritesSixtyThreeBytesAndOneNul) {
    // 100 characters are cut to the 63 bytes the buffer holds before its terminator.
    auto r = built<msg::GoalResult>("GoalResult(3).with_error('x' * 100)");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.error_message)), std::string(63, 'x'));
    // The bytes behind the NUL keep what the copy had.
    auto shorter = built<msg::GoalResult>("GoalResult(3).with_error('y' * 100).with_error('ab')");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shorter.error_message)), "ab");
    EXPECT_EQ(shorter.error_message[3], 'y');
    // After 62 'a' only one byte is left, so é's two-byte UTF-8 form is split. Its first byte 0xC3
    // lands at index 62 and the NUL at 63.
    auto cut = built<msg::GoalResult>("GoalResult().with_error('a' * 62 + '\\u00e9')");
    EXPECT_EQ(cut.error_message[62], 0xC3);
    EXPECT_EQ(cut.error_message[63], 0);
}

TEST(ReceivedMessages, TactileListShorterThanTheGridIsAnInternalError) {
    msg::TactileArray t{};
    t.rows = 2;
    t.cols = 2;
    // The 2×2 grid needs four forces but holds three. Cell (1, 0) maps to index 1·2+0 = 2 and
    // reads 3.0, while cell (1, 1) maps to index 3, past the list.
    t.forces = {1.0f, 2.0f, 3.0f};
    receive("r", std::move(t));
    EXPECT_EQ(eval("r.get_force(1, 0)"), "3.0");
    EXPECT_EQ(eval("r.get_force(1, 1)"), "InternalError: index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(eval("r.set_force(1, 1, 2.0)"), "InternalError: index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(eval("r.forces"), "[1.0, 2.0, 3.0]");
    // The internal error derives from BaseException but not Exception, so an `except Exception` in
    // Python does not catch it.
    PyObject* type = internal_error_type();
    EXPECT_TRUE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                 reinterpret_cast<PyTypeObject*>(PyExc_BaseException)));
    EXPECT_FALSE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                  reinterpret_cast<PyTypeObject*>(PyExc_Exception)));
}

TEST(ReceivedMessages, CostMapCostsShorterThanTheGridReadNone) {
    msg::CostMap m{};
    m.occupancy_grid.width = 2;
    m.occupancy_grid.height = 1;
    m.occupancy_grid.resolution = 1.0f;
    m.costs = {7};
    m.lethal_cost = 253;
    receive("r", std::move(m));
    // With resolution 1, (0.5, 0.5) is cell 0 and reads 7. (1.5, 0.5) is cell 1, inside the grid
    // but past the costs, and reads None. (5.0, 0.5) lies outside the grid and reads the lethal
    // cost.
    EXPECT_EQ(eval("r.cost(0.5, 0.5), r.cost(1.5, 0.5), r.cost(5.0, 0.5)"), "(7, None, 253)");
    // The occupancy grid's own data was left empty, so even cell (0, 0) reads None.
    EXPECT_EQ(eval("r.occupancy_grid.occupancy(0, 0)"), "None");
}

// The topic layer's path for values that own buffers: copy out, encode,
// decode, move into a new object.
TEST(ReceivedMessages, BufferOwningValuesSurviveTheTopicPath) {
    // A failed ASSERT here returns only from the lambda, and the calling test continues.
    auto round_trip = [](auto record, const char* name) {
        using R = decltype(record);
        std::vector<uint8_t> bytes = msg::encode_to_bytes(record);
        auto decoded = msg::decode_from_bytes<R>(bytes);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value(), record);
        bind(name, wrap_received(std::move(decoded).value()));
    };
    // Cells start at -1, and (1, 0) of the 3-wide grid is index 1, which becomes 70.
    auto grid = built<msg::OccupancyGrid>("(lambda g: (g.set_occupancy(1, 0, 70), g)[1])(OccupancyGrid(3, 2, 0.5))");
    EXPECT_EQ(grid.data.size(), 6u);
    round_trip(grid, "grid");
    EXPECT_EQ(eval("grid.data, grid.width, grid.resolution"), "([-1, 70, -1, -1, -1, -1], 3, 0.5)");

    auto map = built<msg::CostMap>("CostMap((lambda g: (setattr(g, 'data', [100, 0, 0, 0, 0]), g)[1])"
                                    "(OccupancyGrid(5, 1, 1.0)), 2.5)");
    round_trip(map, "cmap");
    // The cell at 100 comes out as lethal 253 and its neighbour as 1.
    EXPECT_EQ(eval("list(cmap.costs), cmap.lethal_cost"), "([253, 1, 0, 0, 0], 253)");

    PyObject* tactile = object("TactileArray(2, 2)");
    // The object is stored in globals so the evaluated code can call set_force on it by the name
    // t.
    PyDict_SetItemString(globals(), "t", tactile);
    eval("t.set_force(1, 1, 4.5)");
    msg::TactileArray sent{};
    ASSERT_TRUE(copy_record(tactile, sent));
    Py_DECREF(tactile);
    PyDict_DelItemString(globals(), "t");  // the object goes; the copy stays
    // Cell (1, 1) of the 2×2 grid is index 3, and the values outlive the Python object because
    // copy_record wrote them into sent.
    EXPECT_EQ(sent.forces, (std::vector<float>{0.0f, 0.0f, 0.0f, 4.5f}));
    round_trip(sent, "tact");
    EXPECT_EQ(eval("tact.forces, tact.get_force(1, 1)"), "([0.0, 0.0, 0.0, 4.5], 4.5)");
    EXPECT_EQ(eval("type(tact).__name__"), "'TactileArray'");
}

TEST(ReceivedMessages, CopyOutRefusesOtherObjects) {
    PyObject* o = object("OccupancyGrid()");
    msg::CostMap out{};
    // The failed copy leaves a Python error set. It is fetched here so its text can be checked,
    // and that also clears it before the next test.
    EXPECT_FALSE(copy_record(o, out));
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* text = PyObject_Str(value);
    EXPECT_STREQ(PyUnicode_AsUTF8(text), "'OccupancyGrid' object is not an instance of 'CostMap'");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    Py_DECREF(o);
}

}  // namespace
