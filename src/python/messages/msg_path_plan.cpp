// PathPlan: up to 256 planar poses (x, y, theta in single precision) and a
// goal. A value received from elsewhere may carry a count above 256:
// `waypoint_count` and the text form show it, waypoint(i) of a slot in use
// within the record reads it, and waypoint(i) of an index in use beyond the
// record's 256 slots raises the internal error rather than read past them.
#include <algorithm>
#include <vector>

#include "messages/navigation.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::PathPlan;

// Capacity in poses. waypoint_data holds 3 floats per slot, so slot i starts at float 3*i.
constexpr std::size_t kMax = PathPlan::kMaxWaypoints;

// Getter for goal_pose. It reads three consecutive floats and returns them as an (x, y, theta)
// tuple.
PyObject* triple_to_py(const void* src) { return tuple_from(src, 3, Kind::F32); }

// One [x, y, theta] element: a sequence of exactly three numbers.
bool to_pose(PyObject* o, float* out) {
    // sequence_items returns a fast sequence owned here. It is released on both the success and
    // the failure path.
    PyObject* items = sequence_items(o);
    if (!items) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    // A wrong length is reported without converting any item. The loop stops at the first value
    // that to_f32 rejects, leaving that error set.
    bool ok = n == 3;
    if (!ok) PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", n);
    for (Py_ssize_t i = 0; ok && i < 3; ++i) ok = to_f32(PySequence_Fast_GET_ITEM(items, i), &out[i]);
    Py_DECREF(items);
    return ok;
}

// Every element is converted; the first 256 are kept.
bool to_poses(PyObject* o, std::vector<float>& out) {
    // Example: 300 poses size out to 768 floats. Poses 256 to 299 are still converted, so a
    // malformed one fails the whole call, but they are then dropped.
    PyObject* items = sequence_items(o);
    if (!items) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    // Sizing up front lets the loop write each kept pose by index. The min keeps the buffer at no
    // more than 256 poses.
    out.resize(static_cast<std::size_t>(std::min<Py_ssize_t>(n, kMax)) * 3);
    for (Py_ssize_t i = 0; i < n; ++i) {
        float pose[3];
        if (!to_pose(PySequence_Fast_GET_ITEM(items, i), pose)) {
            Py_DECREF(items);
            return false;
        }
        if (static_cast<std::size_t>(i) < kMax) std::copy(pose, pose + 3, out.begin() + 3 * i);
    }
    Py_DECREF(items);
    return true;
}

// A static method with no self. Only waypoints is required, and an absent goal argument leaves its
// slot null, so that component keeps the zero from plan{}. The waypoints are converted first, and
// a failure there gains a note naming the parameter.
PyObject* from_waypoints(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"waypoints", "goal_x", "goal_y", "goal_theta"};
    static const ArgSpec sig("PathPlan.from_waypoints()", names, 1);
    PyObject* a[4];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::vector<float> poses;
    if (!to_poses(a[0], poses)) {
        add_param_note("waypoints");
        return nullptr;
    }
    PathPlan plan{};
    // a[i + 1] pairs with names[i + 1], and goal_pose[0..2] holds x, y and theta in that order.
    for (int i = 0; i < 3; ++i) {
        if (a[i + 1] && !arg(a[i + 1], f32(), &plan.goal_pose[i], names[i + 1])) return nullptr;
    }
    std::copy(poses.begin(), poses.end(), plan.waypoint_data);
    // to_poses caps the buffer at 256 poses, so the cast to uint16 cannot wrap. An empty list
    // gives a count of 0.
    plan.waypoint_count = static_cast<std::uint16_t>(poses.size() / 3);
    plan.timestamp_ns = msg::stamp_now();
    return wrap(PyPathPlan, plan);
}

// True when stored; False, and nothing changes, when all 256 slots are used.
PyObject* add_waypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "theta"};
    static const ArgSpec sig("PathPlan.add_waypoint()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float pose[3];
    for (int i = 0; i < 3; ++i) {
        if (!arg(a[i], f32(), &pose[i], names[i])) return nullptr;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    PathPlan& p = value_of<PathPlan>(self);
    // The arguments were converted before the borrow was taken. A count at or above kMax,
    // including one received from elsewhere, returns False without raising, so the copy below
    // stays within the slots.
    if (p.waypoint_count >= kMax) Py_RETURN_FALSE;
    // The pose is written into slot count, and the count is raised only after the write.
    std::copy(pose, pose + 3, p.waypoint_data + 3 * p.waypoint_count);
    ++p.waypoint_count;
    Py_RETURN_TRUE;
}

PyObject* waypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"index"};
    static const ArgSpec sig("PathPlan.waypoint()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint16_t index = 0;
    // An index that the u16 conversion rejects fails here, before any borrow is taken.
    if (!arg(a[0], u16(), &index, "index")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const PathPlan& p = value_of<PathPlan>(self);
    // Example: with a count of 3, index 3 gives None and index 2 reads floats 6 to 8.
    if (index >= p.waypoint_count) Py_RETURN_NONE;
    // This is reached only when the count exceeds kMax and the index lies between the two.
    // within_room then raises instead of reading.
    if (!within_room(index, kMax)) return nullptr;
    return tuple_from(p.waypoint_data + 3 * index, 3, Kind::F32);
}

// Takes no arguments. Only the count decides the result, whatever the goal holds.
PyObject* is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("PathPlan.is_empty()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyBool_FromLong(value_of<PathPlan>(self).waypoint_count == 0);
}

// All zero: no waypoints, the goal at the origin and timestamp_ns 0.
const PathPlan kDefaults{};

// Waypoints have no constructor parameter and come only from from_waypoints or add_waypoint. The
// goal components are addressed by float offset within goal_pose.
const Param kParams[] = {
    {"goal_x", f32(), offsetof(PathPlan, goal_pose)},
    {"goal_y", f32(), offsetof(PathPlan, goal_pose) + sizeof(float)},
    {"goal_theta", f32(), offsetof(PathPlan, goal_pose) + 2 * sizeof(float)},
    {"timestamp_ns", u64(), offsetof(PathPlan, timestamp_ns)},
};

// waypoint_count and goal_pose are read-only, so only the methods above change them.
const Field kFields[] = {
    {"waypoint_count", u16(), offsetof(PathPlan, waypoint_count), Access::ReadOnly, "v", "Waypoints in use"},
    {"goal_pose", custom(nullptr, triple_to_py, 3 * sizeof(float)), offsetof(PathPlan, goal_pose), Access::ReadOnly,
     "v", "Goal (x, y, theta)"},
    {"timestamp_ns", u64(), offsetof(PathPlan, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The count, then the three goal components, matching the template's four placeholders.
const ReprArg kRepr[] = {
    {offsetof(PathPlan, waypoint_count), u16()},
    {offsetof(PathPlan, goal_pose), f32()},
    {offsetof(PathPlan, goal_pose) + sizeof(float), f32()},
    {offsetof(PathPlan, goal_pose) + 2 * sizeof(float), f32()},
};

const PyMethodDef kMethods[] = {
    static_method("from_waypoints", from_waypoints,
                  "from_waypoints(waypoints, goal_x=0.0, goal_y=0.0, goal_theta=0.0)\n--\n\n"
                  "Create a PathPlan from a list of [x, y, theta] waypoints and a goal."),
    method("add_waypoint", add_waypoint,
           "add_waypoint($self, x, y, theta)\n--\n\nAppend a waypoint; False when all 256 slots are in use."),
    method("waypoint", waypoint,
           "waypoint($self, index)\n--\n\nGet waypoint at index as (x, y, theta), or None if out of bounds."),
    method("is_empty", is_empty, "is_empty($self)\n--\n\nTrue when the plan has no waypoints."),
};

}  // namespace

// No finish hook is set. In this file, only from_waypoints reads the clock.
const MsgClass PyPathPlan{
    .record = record_info<PathPlan>(),
    .doc = "PathPlan(goal_x=0.0, goal_y=0.0, goal_theta=0.0, timestamp_ns=0)\n--\n\n"
           "Path plan with waypoints\n\n"
           "Up to 256 waypoints (x, y, theta) and a goal pose, in single precision.",
    .topic_name = "path_plan",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "PathPlan({} waypoints, goal=[{:.2},{:.2},{:.2}])",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
