// Waypoint: one pose on a route with the velocity wanted there, its time
// from the route start, the path curvature and a stop flag.
#include "messages/navigation.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Pose2D;
using msg::Twist;
using msg::Waypoint;

// Works on a local copy `w` of self, so a shared borrow suffices. If converting `velocity` fails,
// only the copy was touched and `self` keeps its value.
PyObject* with_velocity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"velocity"};
    static const ArgSpec sig("Waypoint.with_velocity()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Waypoint w = value_of<Waypoint>(self);
    if (!arg_record(a[0], PyTwist, &w.velocity, "velocity")) return nullptr;
    return wrap(PyWaypoint, w);
}

// A copy that stops here: zero velocity stamped now.
PyObject* with_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Waypoint.with_stop()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Waypoint w = value_of<Waypoint>(self);
    // Only the stop flag and the velocity change. Pose, time_from_start and curvature carry over
    // from `self`.
    w.stop_required = 1;
    w.velocity = Twist{};
    // Stamps the zeroed Twist with the current time instead of leaving its timestamp at the
    // value-initialised one.
    w.velocity.timestamp_ns = msg::stamp_now();
    return wrap(PyWaypoint, w);
}

// The default Waypoint is value-initialised, so every field, including the nested pose and
// velocity, starts from its zero value.
const Waypoint kDefaults{};

// Adding Pose2D member offsets to this base reaches the nested pose components.
constexpr std::size_t kPose = offsetof(Waypoint, pose);

// The constructor sets only the pose; velocity, time, curvature and stop flag keep the defaults.
const Param kParams[] = {
    {"x", f64(), kPose + offsetof(Pose2D, x)},
    {"y", f64(), kPose + offsetof(Pose2D, y)},
    {"theta", f64(), kPose + offsetof(Pose2D, theta)},
};

// `pose` and `velocity` are whole nested records, whereas `x`, `y` and `theta` appear only as
// constructor keywords.
const Field kFields[] = {
    {"pose", nested(PyPose2D), kPose, Access::ReadWrite, "v", "Pose of the waypoint (a copy)"},
    {"velocity", nested(PyTwist), offsetof(Waypoint, velocity), Access::ReadWrite, "v",
     "Velocity wanted at the waypoint (a copy)"},
    {"time_from_start", f64(), offsetof(Waypoint, time_from_start), Access::ReadWrite, "v",
     "Seconds from the start of the route"},
    {"curvature", f32(), offsetof(Waypoint, curvature), Access::ReadWrite, "v", "Path curvature"},
    {"stop_required", boolean(), offsetof(Waypoint, stop_required), Access::ReadWrite, "v",
     "Whether the robot must stop here"},
};

// The repr shows only the pose, as x, y and theta to two decimals.
const ReprArg kRepr[] = {
    {kPose + offsetof(Pose2D, x), f64()},
    {kPose + offsetof(Pose2D, y), f64()},
    {kPose + offsetof(Pose2D, theta), f64()},
};

const PyMethodDef kMethods[] = {
    method("with_velocity", with_velocity,
           "with_velocity($self, velocity)\n--\n\nSet a velocity constraint at this waypoint. Returns a new Waypoint."),
    method("with_stop", with_stop,
           "with_stop($self)\n--\n\nMark this waypoint as requiring a full stop. Returns a new Waypoint."),
};

}  // namespace

const MsgClass PyWaypoint{
    .record = record_info<Waypoint>(),
    .doc = "Waypoint(x=0.0, y=0.0, theta=0.0)\n--\n\n",
    .topic_name = "waypoint",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Waypoint({:.2}, {:.2}, {:.2})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
