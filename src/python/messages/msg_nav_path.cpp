// NavPath: a route of up to 256 full waypoints with its length and
// duration. A value received from elsewhere may carry a count above 256:
// `waypoint_count` and the text form show it, and every read of the entries
// in use (get_waypoints, the nearest-waypoint search and the progress) raises
// the internal error at entry 256 rather than read past the record's entries
// or answer for fewer than the count.
#include <algorithm>
#include <cmath>
#include <limits>

#include "messages/navigation.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::NavPath;
using msg::Pose2D;

constexpr std::size_t kMax = NavPath::kMaxWaypoints;

PyObject* add_waypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"wp"};
    static const ArgSpec sig("NavPath.add_waypoint()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    msg::Waypoint wp{};
    if (!arg_record(a[0], PyWaypoint, &wp, "wp")) return nullptr;
    NavPath& p = value_of<NavPath>(self);
    if (p.waypoint_count >= kMax) {
        PyErr_SetString(PyExc_OverflowError, "max 256 waypoints");
        return nullptr;
    }
    p.waypoints[p.waypoint_count] = wp;
    ++p.waypoint_count;
    Py_RETURN_NONE;
}

PyObject* get_waypoints(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NavPath.get_waypoints()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const NavPath& p = value_of<NavPath>(self);
    return entries_list(PyWaypoint, p.waypoints, p.waypoint_count);
}

// Index of the entry nearest to (x, y) in the plane, the lowest on a tie;
// NaN distances never win (all NaN gives 0). -1 for an empty path. The
// entries are within the record's (the caller checked the count).
std::int64_t closest(const NavPath& p, const Pose2D& current) {
    std::size_t n = p.waypoint_count;
    if (n == 0) return -1;
    double best = std::numeric_limits<double>::infinity();
    std::size_t index = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double dx = current.x - p.waypoints[i].pose.x;
        double dy = current.y - p.waypoints[i].pose.y;
        double d = std::sqrt(dx * dx + dy * dy);
        if (d < best) {
            best = d;
            index = i;
        }
    }
    return static_cast<std::int64_t>(index);
}

// The path and the Pose2D argument `current`; false with the error set.
bool path_and_pose(PyObject* self, const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::int64_t* index, std::size_t* count) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return false;
    SharedBorrow borrow(self);
    if (!borrow) return false;
    Pose2D current{};
    if (!arg_record(a[0], PyPose2D, &current, "current")) return false;
    const NavPath& p = value_of<NavPath>(self);
    if (!count_fits(p.waypoint_count, kMax)) return false;
    *index = closest(p, current);
    *count = p.waypoint_count;
    return true;
}

const char* const kCurrent[] = {"current"};

PyObject* closest_waypoint_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NavPath.closest_waypoint_index()", kCurrent, 1);
    std::int64_t index = 0;
    std::size_t count = 0;
    if (!path_and_pose(self, sig, args, nargs, kwnames, &index, &count)) return nullptr;
    if (index < 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(index);
}

// index / count in single precision: below 1.0 even at the last waypoint.
PyObject* calculate_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("NavPath.calculate_progress()", kCurrent, 1);
    std::int64_t index = 0;
    std::size_t count = 0;
    if (!path_and_pose(self, sig, args, nargs, kwnames, &index, &count)) return nullptr;
    if (index < 0) return PyFloat_FromDouble(0.0);
    float progress = static_cast<float>(index) / std::max(static_cast<float>(count), 1.0f);
    return PyFloat_FromDouble(progress);
}

const NavPath kDefaults{};

const Field kFields[] = {
    {"waypoint_count", u16(), offsetof(NavPath, waypoint_count), Access::ReadOnly, "v", "Waypoints in use"},
    {"total_length", f64(), offsetof(NavPath, total_length), Access::ReadWrite, "v", "Route length in metres"},
    {"duration_seconds", f64(), offsetof(NavPath, duration_seconds), Access::ReadWrite, "v", "Route duration"},
    {"timestamp_ns", u64(), offsetof(NavPath, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const ReprArg kRepr[] = {
    {offsetof(NavPath, waypoint_count), u16()},
    {offsetof(NavPath, total_length), f64()},
};

const PyMethodDef kMethods[] = {
    method("add_waypoint", add_waypoint, "add_waypoint($self, wp)\n--\n\nAppend a copy of a Waypoint (at most 256)."),
    method("get_waypoints", get_waypoints, "get_waypoints($self)\n--\n\nCopies of the waypoints in use, in order."),
    method("closest_waypoint_index", closest_waypoint_index,
           "closest_waypoint_index($self, current)\n--\n\nFind the index of the closest waypoint to the current pose."),
    method("calculate_progress", calculate_progress,
           "calculate_progress($self, current)\n--\n\nCalculate progress along the path as a fraction [0.0, 1.0]."),
};

}  // namespace

const MsgClass PyNavPath{
    .record = record_info<NavPath>(),
    .doc = "NavPath()\n--\n\n",
    .topic_name = "nav_path",
    .defaults = &kDefaults,
    .fields = kFields,
    .repr_template = "NavPath({} waypoints, {:.1}m)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
