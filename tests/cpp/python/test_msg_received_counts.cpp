// Received values whose count of entries in use is beyond the room of their
// fixed list (only another sender can write one): one room past it and the
// largest count the field holds, for every message class with such a list
// and every member that reads the count or the entries. None reads past the
// list: the count reads as received, a read of the entries raises the
// internal error at the first index beyond the room (or, where a class keeps
// to its room, lists the room), and the adders refuse. Values are wrapped as
// the topic layer wraps them; runs against an embedded interpreter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "messages/audio.hpp"
#include "messages/control.hpp"
#include "messages/diagnostics.hpp"
#include "messages/navigation.hpp"
#include "messages/perception.hpp"
#include "messages/sensor.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter({
    &PyVelocityObstacle, &PyDiagnosticValue, &PyPlaneDetection, &PyPose2D, &PyWaypoint}));

// One class: the received value with `count` entries in use (entries within
// the room hold recognisable data), and what its members answer. In the
// texts, "{n}" stands for the count and "{last}" for the count less one.
struct CountedList {
    const char* name;
    std::uint64_t room;
    std::uint64_t max;  // the largest count the field holds
    std::function<PyObject*(std::uint64_t count)> received;
    std::vector<Case> answers;
};

PyObject* obstacles(std::uint64_t n) {
    msg::VelocityObstacles v{};
    for (std::uint32_t i = 0; i < msg::VelocityObstacles::kMaxObstacles; ++i) v.obstacles[i].obstacle_id = i;
    v.count = static_cast<std::uint8_t>(n);
    return wrap_received(v);
}

PyObject* report(std::uint64_t n) {
    msg::DiagnosticReport r{};
    for (auto& v : r.values) {  // no terminators anywhere
        std::memset(v.key, 'x', sizeof v.key);
        std::memset(v.value, 'x', sizeof v.value);
    }
    r.value_count = static_cast<std::uint8_t>(n);
    return wrap_received(r);
}

PyObject* planes(std::uint64_t n) {
    msg::PlaneArray a{};
    for (std::size_t i = 0; i < msg::PlaneArray::kMaxPlanes; ++i) a.planes[i].coefficients[3] = double(i);
    a.count = static_cast<std::uint8_t>(n);
    return wrap_received(a);
}

PyObject* path(std::uint64_t n) {
    auto p = std::make_unique<msg::NavPath>();
    p->waypoints[255].pose.x = 7.0;
    p->waypoint_count = static_cast<std::uint16_t>(n);
    return wrap_received(*p);
}

PyObject* plan(std::uint64_t n) {
    msg::PathPlan p{};
    p.waypoint_data[3 * 255] = 2.0f;
    p.waypoint_count = static_cast<std::uint16_t>(n);
    return wrap_received(p);
}

PyObject* command(std::uint64_t n) {
    msg::JointCommand c{};
    for (auto& name : c.joint_names) name[0] = 'j';
    c.joint_count = static_cast<std::uint8_t>(n);
    return wrap_received(c);
}

PyObject* joint_state(std::uint64_t n) {
    msg::JointState js{};
    for (std::size_t i = 0; i < msg::JointState::kMaxJoints; ++i) {
        std::memset(js.names[i], 'a' + int(i), sizeof js.names[i]);  // no terminator: all 32 bytes
        js.positions[i] = double(i);
    }
    js.joint_count = static_cast<std::uint8_t>(n);
    return wrap_received(js);
}

PyObject* audio(std::uint64_t n) {
    auto frame = std::make_unique<msg::AudioFrame>();
    frame->sample_rate = 1000;
    frame->channels = 2;
    frame->samples[4799] = 0.5f;
    frame->num_samples = static_cast<std::uint32_t>(n);
    return wrap_received(*frame);
}

constexpr const char* kPast16 = "InternalError: index out of bounds: the len is 16 but the index is 16";
constexpr const char* kPast32 = "InternalError: index out of bounds: the len is 32 but the index is 32";
constexpr const char* kPast256 = "InternalError: index out of bounds: the len is 256 but the index is 256";

const std::vector<CountedList>& classes() {
    static const std::vector<CountedList> all = {
        {"VelocityObstacles", 32, 255, obstacles,
         {
             {"r.count", "{n}"},
             {"repr(r)", "'VelocityObstacles({n} obstacles)'"},
             {"r.get_obstacles()", kPast32},
             {"r.add_obstacle(VelocityObstacle())", "OverflowError: max 32 velocity obstacles"},
             {"r.count", "{n}"},
         }},
        {"DiagnosticReport", 16, 255, report,
         {
             {"r.value_count", "{n}"},
             {"repr(r)", "'DiagnosticReport(, {n} values, level=0)'"},
             {"r.get_values()", kPast16},
             {"r.add_int('k', 1)", "ValueError: Maximum 16 diagnostic values"},
             {"r.add_float('k', 1.0)", "ValueError: Maximum 16 diagnostic values"},
             {"r.add_bool('k', True)", "ValueError: Maximum 16 diagnostic values"},
             {"r.add_string('k', 'v')", "ValueError: Maximum 16 diagnostic values"},
             {"r.add_value(DiagnosticValue())", "OverflowError: max 16 diagnostic values"},
             {"r.value_count", "{n}"},
         }},
        {"PlaneArray", 16, 255, planes,
         {
             {"len(r), r.count", "({n}, {n})"},
             {"repr(r)", "'PlaneArray({n} planes)'"},
             {"r[15].coefficients[3]", "15.0"},
             {"r[16]", kPast16},
             {"r[{last}]", "InternalError: index out of bounds: the len is 16 but the index is {last}"},
             {"r[{n}]", "IndexError: Index out of range"},
             {"[p.coefficients[3] for p in r]", kPast16},
             {"r.add_plane(PlaneDetection())", "ValueError: PlaneArray is full (max 16)"},
             {"r.count", "{n}"},
         }},
        {"NavPath", 256, 65535, path,
         {
             {"r.waypoint_count", "{n}"},
             {"repr(r)", "'NavPath({n} waypoints, 0.0m)'"},
             {"r.get_waypoints()", kPast256},
             {"r.closest_waypoint_index(Pose2D(7.0, 0.0, 0.0))", kPast256},
             {"r.calculate_progress(Pose2D(7.0, 0.0, 0.0))", kPast256},
             {"r.add_waypoint(Waypoint())", "OverflowError: max 256 waypoints"},
             {"r.waypoint_count", "{n}"},
         }},
        {"PathPlan", 256, 65535, plan,
         {
             {"r.waypoint_count, r.is_empty()", "({n}, False)"},
             {"repr(r)", "'PathPlan({n} waypoints, goal=[0.00,0.00,0.00])'"},
             {"r.waypoint(255)", "(2.0, 0.0, 0.0)"},
             {"r.waypoint(256)", kPast256},
             {"r.waypoint({last})", "InternalError: index out of bounds: the len is 256 but the index is {last}"},
             {"r.add_waypoint(1, 2, 3)", "False"},
             {"r.waypoint_count", "{n}"},
         }},
        // Its lists cover the 16 joints; its length and text form show the count.
        {"JointCommand", 16, 255, command,
         {
             {"len(r)", "{n}"},
             {"repr(r)", "'JointCommand({n} joints, timestamp_ns=0)'"},
             {"len(r.names), len(r.positions), len(r.velocities), len(r.efforts), len(r.modes)",
              "(16, 16, 16, 16, 16)"},
             {"r.names[15]", "'j'"},
             {"r.is_valid()", "False"},
             {"r.add_position('x', 1.0)", "ValueError: Maximum 16 joints supported"},
             {"r.add_velocity('x', 1.0)", "ValueError: Maximum 16 joints supported"},
             {"len(r)", "{n}"},
         }},
        // Its joints are the 16 of the record, in every member.
        {"JointState", 16, 255, joint_state,
         {
             {"len(r)", "16"},
             {"len(r.names), len(r.positions), len(r.velocities), len(r.efforts)", "(16, 16, 16, 16)"},
             {"r.names[15] == 'p' * 32", "True"},
             {"r.position('p' * 32), r.velocity('p' * 32), r.effort('p' * 32)", "(15.0, 0.0, 0.0)"},
             {"r.position('q' * 32)", "None"},
             {"repr(r).startswith('JointState(16 joints: [aaaa')", "True"},
         }},
        // Its samples list the 4800 of the record; the count and what is
        // computed from it read as received.
        {"AudioFrame", 4800, 0xFFFF'FFFF, audio,
         {
             {"len(r.samples), r.num_samples, r.samples[-1]", "(4800, {n}, 0.5)"},
             {"r.frame_count == r.num_samples // 2", "True"},
             {"repr(r) == f'AudioFrame(2ch, 1000Hz, {r.num_samples} samples, {r.num_samples / 2:.1f}ms)'", "True"},
         }},
    };
    return all;
}

std::string with_count(std::string text, std::uint64_t n) {
    for (auto [mark, value] : {std::pair{std::string("{n}"), n}, std::pair{std::string("{last}"), n - 1}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), std::to_string(value));
    }
    return text;
}

struct Row {
    const CountedList* list;
    std::uint64_t count;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.list->name << " counting " << row.count; }

class ReceivedCount : public ::testing::TestWithParam<Row> {};

TEST_P(ReceivedCount, NoMemberReadsPastTheList) {
    const auto& [list, count] = GetParam();
    bind("r", list->received(count));
    for (const Case& c : list->answers) {
        const std::string code = with_count(c.code, count);
        EXPECT_EQ(eval(code), with_count(c.expected, count)) << code;
    }
    PyDict_DelItemString(globals(), "r");
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const CountedList& list : classes()) {
        out.push_back({&list, list.room + 1});
        out.push_back({&list, list.max});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Classes, ReceivedCount, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.list->name) +
                                    (info.param.count == info.param.list->max ? "_Max" : "_RoomPlusOne");
                         });

// At the room itself every class lists every entry.
TEST(ReceivedCount, AFullListReadsWhole) {
    bind("r", obstacles(32));
    EXPECT_EQ(eval("[o.obstacle_id for o in r.get_obstacles()] == list(range(32))"), "True");
    bind("r", report(16));
    EXPECT_EQ(eval("len(r.get_values()), r.get_values()[15].key == 'x' * 32"), "(16, True)");
    bind("r", planes(16));
    EXPECT_EQ(eval("[p.coefficients[3] for p in r][-1], len(list(r))"), "(15.0, 16)");
    bind("r", path(256));
    EXPECT_EQ(eval("len(r.get_waypoints()), r.closest_waypoint_index(Pose2D(7.0, 0.0, 0.0))"), "(256, 255)");
    EXPECT_EQ(eval("r.calculate_progress(Pose2D(7.0, 0.0, 0.0))"), "0.99609375");
    bind("r", plan(256));
    EXPECT_EQ(eval("r.waypoint(255), r.waypoint(256)"), "((2.0, 0.0, 0.0), None)");
    PyDict_DelItemString(globals(), "r");
}

}  // namespace
