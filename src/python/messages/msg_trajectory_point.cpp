// TrajectoryPoint: one sample of a trajectory (position, velocity,
// acceleration, orientation quaternion, angular velocity, time offset).
#include "messages/control.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::TrajectoryPoint;

// Both converters are for optional arrays of doubles, of length 3 and 4. They back the constructor
// parameters that default to None.
constexpr Conv opt_vec3() { return optional_array<double, Kind::F64, 3>(); }
constexpr Conv opt_quat() { return optional_array<double, Kind::F64, 4>(); }

// All fields are zero except qw. This makes the default orientation a unit quaternion instead of
// the all-zero value.
const TrajectoryPoint kDefaults = [] {
    TrajectoryPoint p{};
    p.orientation[3] = 1.0;  // identity rotation
    return p;
}();

// a has room for 5 arguments, the most any signature here declares, so sig.count must not exceed
// 5. out must have sig.count slots, and each error names the matching sig.names entry.
bool args_f64(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double* out) {
    PyObject* a[5];
    if (!match_args(sig, args, nargs, kwnames, a)) return false;
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (!arg(a[i], f64(), &out[i], sig.names[i])) return false;
    }
    return true;
}

PyObject* new_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "vx", "vy", "time"};
    static const ArgSpec sig("TrajectoryPoint.new_2d()", names, 5);
    double v[5];
    if (!args_f64(sig, args, nargs, kwnames, v)) return nullptr;
    // Starting from kDefaults keeps the identity orientation and leaves z, acceleration and
    // angular velocity at zero.
    TrajectoryPoint p = kDefaults;
    p.position[0] = v[0];
    p.position[1] = v[1];
    p.velocity[0] = v[2];
    p.velocity[1] = v[3];
    // time_from_start is set only by this factory; stationary leaves it at 0.0.
    p.time_from_start = v[4];
    return wrap(PyTrajectoryPoint, p);
}

PyObject* stationary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "z"};
    static const ArgSpec sig("TrajectoryPoint.stationary()", names, 3);
    double v[3];
    if (!args_f64(sig, args, nargs, kwnames, v)) return nullptr;
    TrajectoryPoint p = kDefaults;
    // The velocity stays zero from kDefaults, which is what makes the point stationary.
    for (int i = 0; i < 3; ++i) p.position[i] = v[i];
    return wrap(PyTrajectoryPoint, p);
}

// Missing components keep their defaults; extra elements are ignored.
const Param kParams[] = {
    {"position", opt_vec3(), offsetof(TrajectoryPoint, position)},
    {"velocity", opt_vec3(), offsetof(TrajectoryPoint, velocity)},
    {"acceleration", opt_vec3(), offsetof(TrajectoryPoint, acceleration)},
    {"orientation", opt_quat(), offsetof(TrajectoryPoint, orientation)},
    {"angular_velocity", opt_vec3(), offsetof(TrajectoryPoint, angular_velocity)},
    {"time_from_start", f64(), offsetof(TrajectoryPoint, time_from_start)},
};

// Writing a vector overwrites its first min(len, n) components.
const Field kFields[] = {
    {"position", array(Kind::F64, 3), offsetof(TrajectoryPoint, position), Access::ReadWrite, "v",
     "Position [x, y, z] in metres"},
    {"velocity", array(Kind::F64, 3), offsetof(TrajectoryPoint, velocity), Access::ReadWrite, "v",
     "Velocity [vx, vy, vz] in m/s"},
    {"acceleration", array(Kind::F64, 3), offsetof(TrajectoryPoint, acceleration), Access::ReadWrite, "v",
     "Acceleration [ax, ay, az] in m/s^2"},
    {"orientation", array(Kind::F64, 4), offsetof(TrajectoryPoint, orientation), Access::ReadWrite, "v",
     "Orientation quaternion [qx, qy, qz, qw]"},
    {"angular_velocity", array(Kind::F64, 3), offsetof(TrajectoryPoint, angular_velocity), Access::ReadWrite,
     "v", "Angular velocity [wx, wy, wz] in rad/s"},
    {"time_from_start", f64(), offsetof(TrajectoryPoint, time_from_start), Access::ReadWrite, "v",
     "Seconds from the start of the trajectory"},
};

// ReprArg takes scalar offsets, so each position component is addressed on its own: element i sits
// at position + i * sizeof(double).
const ReprArg kRepr[] = {
    {offsetof(TrajectoryPoint, position), f64()},
    {offsetof(TrajectoryPoint, position) + sizeof(double), f64()},
    {offsetof(TrajectoryPoint, position) + 2 * sizeof(double), f64()},
    {offsetof(TrajectoryPoint, time_from_start), f64()},
};

const PyMethodDef kMethods[] = {
    static_method("new_2d", new_2d,
                  "new_2d(x, y, vx, vy, time)\n--\n\nCreate a 2D trajectory point with position and velocity."),
    static_method("stationary", stationary,
                  "stationary(x, y, z)\n--\n\nCreate a stationary point (zero velocity) at a 3D position."),
};

}  // namespace

const MsgClass PyTrajectoryPoint{
    .record = record_info<TrajectoryPoint>(),
    .doc = "TrajectoryPoint(position=None, velocity=None, acceleration=None, orientation=None, "
           "angular_velocity=None, time_from_start=0.0)\n--\n\n"
           "Trajectory point for path following\n\n"
           "Attributes:\n"
           "    position: [x, y, z] in metres\n"
           "    velocity: [vx, vy, vz] in m/s\n"
           "    acceleration: [ax, ay, az] in m/s^2\n"
           "    orientation: Quaternion [qx, qy, qz, qw] (default identity)\n"
           "    angular_velocity: [wx, wy, wz] in rad/s\n"
           "    time_from_start: Seconds from the start of the trajectory\n\n"
           "Assigning a list to a vector property writes its first elements (those beyond\n"
           "the vector's length are ignored) and leaves the other components as they were.",
    .topic_name = "trajectory_point",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "TrajectoryPoint(pos=[{:.3}, {:.3}, {:.3}], t={:.3}s)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
