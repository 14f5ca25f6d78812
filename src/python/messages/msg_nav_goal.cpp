// NavGoal: a planar pose to reach within position and heading tolerances.
#include <cmath>

#include "messages/navigation.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::NavGoal;
using msg::Pose2D;

// A full turn in radians; std::remainder by it wraps a heading difference into [-pi, pi].
constexpr double kTwoPi = 6.283185307179586;

// Straight-line distance in the plane between target and current, compared inclusively, so a
// distance equal to the tolerance counts as reached. For example, target (0, 0) and current (0.06,
// 0.08) are 0.1 apart, which passes the default 0.1. A NaN coordinate makes the comparison false.
bool position_reached(const NavGoal& g, const Pose2D& current) {
    double dx = g.target_pose.x - current.x;
    double dy = g.target_pose.y - current.y;
    return std::sqrt(dx * dx + dy * dy) <= g.tolerance_position;
}

// The heading difference wrapped to [-pi, pi] by the exact remainder, so
// headings a whole number of turns apart agree and opposite ones (a target
// of 0 against 3 pi) do not; NaN and infinite headings never agree.
bool orientation_reached(const NavGoal& g, const Pose2D& current) {
    // Worked case: target 0.1 and current 2 pi + 0.05 differ by about -6.2332; the remainder by 2
    // pi is 0.05, within the default 0.1, so this is true.
    return std::fabs(std::remainder(g.target_pose.theta - current.theta, kTwoPi)) <= g.tolerance_angle;
}

// Chooses which check goal_test runs on the shared argument handling.
enum class Test { Position, Orientation, Both };

// Shared body of the three reached-tests. It matches the single `current` argument, takes a shared
// borrow of self, then converts the argument to a Pose2D. Each failing step returns nullptr with
// the error already set by its helper.
PyObject* goal_test(PyObject* self, const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Test test) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Pose2D current{};
    if (!arg_record(a[0], PyPose2D, &current, "current")) return nullptr;
    // A reference into self's record, read only while the borrow is held.
    const NavGoal& g = value_of<NavGoal>(self);
    switch (test) {
        case Test::Position: return PyBool_FromLong(position_reached(g, current));
        case Test::Orientation: return PyBool_FromLong(orientation_reached(g, current));
        // The && skips the heading test when the position already fails; the answer is the same
        // either way.
        case Test::Both: return PyBool_FromLong(position_reached(g, current) && orientation_reached(g, current));
    }
    // Only reached if `test` holds a value outside the three enumerators, because each case
    // returns.
    Py_RETURN_FALSE;
}

// Keyword name shared by the signatures of the three tests.
const char* const kCurrent[] = {"current"};

PyObject* is_position_reached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Static, so the signature is built once on the first call and reused afterwards.
    static const ArgSpec sig("NavGoal.is_position_reached()", kCurrent, 1);
    return goal_test(self, sig, args, nargs, kwnames, Test::Position);
}

PyObject* is_orientation_reached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NavGoal.is_orientation_reached()", kCurrent, 1);
    return goal_test(self, sig, args, nargs, kwnames, Test::Orientation);
}

PyObject* is_reached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NavGoal.is_reached()", kCurrent, 1);
    return goal_test(self, sig, args, nargs, kwnames, Test::Both);
}

// The target pose carries the time of construction.
int finish(void* record, std::uint64_t) {
    // Only the target pose's stamp is written here. The goal's own timestamp_ns stays as the
    // timestamp_ns parameter set it. Returning 0 reports success, and this step has no failing
    // path.
    static_cast<NavGoal*>(record)->target_pose.timestamp_ns = msg::stamp_now();
    return 0;
}

// Tolerances of 0.1 m and 0.1 rad, a 30 s timeout and priority 1. Every other member, goal_id
// included, is zero, matching the signature in the class doc.
const NavGoal kDefaults = [] {
    NavGoal g{};
    g.tolerance_position = 0.1;
    g.tolerance_angle = 0.1;
    g.timeout_seconds = 30.0;
    g.priority = 1;
    return g;
}();

// Offset of the nested target pose. Adding a Pose2D member offset to it gives that member's flat
// byte offset within NavGoal.
constexpr std::size_t kPose = offsetof(NavGoal, target_pose);

// The keyword names differ from the attribute names: position_tolerance sets tolerance_position
// and timeout sets timeout_seconds. goal_id and priority are not constructor parameters, so they
// start from kDefaults.
const Param kParams[] = {
    {"x", f64(), kPose + offsetof(Pose2D, x)},
    {"y", f64(), kPose + offsetof(Pose2D, y)},
    {"theta", f64(), kPose + offsetof(Pose2D, theta)},
    {"position_tolerance", f64(), offsetof(NavGoal, tolerance_position)},
    {"angle_tolerance", f64(), offsetof(NavGoal, tolerance_angle)},
    {"timeout", f64(), offsetof(NavGoal, timeout_seconds)},
    {"timestamp_ns", u64(), offsetof(NavGoal, timestamp_ns)},
};

// x, y and theta read and write the target pose in place. The target pose's own stamp has no
// attribute.
const Field kFields[] = {
    {"x", f64(), kPose + offsetof(Pose2D, x), Access::ReadWrite, "v", "Target x in metres"},
    {"y", f64(), kPose + offsetof(Pose2D, y), Access::ReadWrite, "v", "Target y in metres"},
    {"theta", f64(), kPose + offsetof(Pose2D, theta), Access::ReadWrite, "v", "Target heading in radians"},
    {"tolerance_position", f64(), offsetof(NavGoal, tolerance_position), Access::ReadWrite, "v",
     "Distance in metres at which the position counts as reached"},
    {"tolerance_angle", f64(), offsetof(NavGoal, tolerance_angle), Access::ReadWrite, "v",
     "Heading difference in radians at which the orientation counts as reached"},
    {"timeout_seconds", f64(), offsetof(NavGoal, timeout_seconds), Access::ReadWrite, "v", "Time allowed"},
    {"goal_id", u32(), offsetof(NavGoal, goal_id), Access::ReadWrite, "v", "Goal identifier"},
    {"priority", u8(), offsetof(NavGoal, priority), Access::ReadWrite, "v", "Goal priority"},
    {"timestamp_ns", u64(), offsetof(NavGoal, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Listed in the order of the {} placeholders in repr_template: three values shown to three digits,
// then the timeout to one.
const ReprArg kRepr[] = {
    {kPose + offsetof(Pose2D, x), f64()},
    {kPose + offsetof(Pose2D, y), f64()},
    {kPose + offsetof(Pose2D, theta), f64()},
    {offsetof(NavGoal, timeout_seconds), f64()},
};

// The three reached-tests differ only in the Test value they pass to goal_test.
const PyMethodDef kMethods[] = {
    method("is_position_reached", is_position_reached,
           "is_position_reached($self, current)\n--\n\nWhether a Pose2D is within the position tolerance."),
    method("is_orientation_reached", is_orientation_reached,
           "is_orientation_reached($self, current)\n--\n\nWhether a Pose2D's heading is within the angle tolerance."),
    method("is_reached", is_reached,
           "is_reached($self, current)\n--\n\nWhether a Pose2D satisfies both tolerances."),
    method("with_timeout",
           copy_with<"NavGoal.with_timeout()", "timeout_seconds", NavGoal, PyNavGoal, &NavGoal::timeout_seconds, f64>,
           "with_timeout($self, timeout_seconds)\n--\n\n"
           "Set a timeout in seconds. Returns a new NavGoal with the timeout applied."),
    method("with_priority",
           copy_with<"NavGoal.with_priority()", "priority", NavGoal, PyNavGoal, &NavGoal::priority, u8>,
           "with_priority($self, priority)\n--\n\n"
           "Set a priority level. Returns a new NavGoal with the priority applied."),
};

}  // namespace

// Ties the NavGoal record to its defaults, keyword parameters, construction step, attributes, text
// form and methods, under the topic name "nav_goal".
const MsgClass PyNavGoal{
    .record = record_info<NavGoal>(),
    .doc = "NavGoal(x=0.0, y=0.0, theta=0.0, position_tolerance=0.1, angle_tolerance=0.1, timeout=30.0, "
           "timestamp_ns=0)\n--\n\n"
           "Navigation goal (target pose with tolerances)\n\n"
           "Attributes:\n"
           "    x, y, theta: Target pose in metres and radians\n"
           "    tolerance_position: Position tolerance in metres\n"
           "    tolerance_angle: Heading tolerance in radians\n"
           "    timeout_seconds: Time allowed for the goal\n"
           "    priority, goal_id: Priority and identifier\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "nav_goal",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "NavGoal(x={:.3}, y={:.3}, theta={:.3}, timeout={:.1}s)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
