// Pose2D (planar position and heading) and Pose3D (position and orientation
// quaternion, w last). Both compare within 1e-9 per component, never by time
// stamp, and are therefore unhashable.
#include <cmath>

#include "messages/geometry.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_common.hpp"

namespace tavik::py {
namespace {

using msg::Pose2D;
using msg::Pose3D;

// Doubles nearest to pi and 2pi. Doubling is exact in binary floating point, so kTwoPi is exactly
// 2 * kPi, and each step in normalize_heading removes one turn as the double stores it.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Beyond this many radians a heading is reduced by an exact remainder instead
// of whole-turn steps: 2^20 turns, far more than any robot accumulates, and at
// most about a million steps below it.
constexpr double kStepLimit = kTwoPi * 1048576.0;

// ---- Pose2D --------------------------------------------------------------------------

PyObject* pose2d_origin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once, on the first call. The spec names no parameters, so origin takes no arguments
    // and fills no slots.
    static const ArgSpec sig("Pose2D.origin()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Value-initialised, so x, y and theta are 0. Only the stamp differs from Pose2D(0, 0, 0),
    // whose stamp keeps the default 0.
    Pose2D p{};
    p.timestamp_ns = msg::stamp_now();
    return wrap(PyPose2D, p);
}

// Euclidean distance between the positions; theta and the stamps play no part. Example: (0, 0) to
// (3, 4) gives sqrt(9 + 16) = 5.
PyObject* pose2d_distance(const Pose2D& p, const Pose2D& o) {
    double dx = p.x - o.x;
    double dy = p.y - o.y;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy));
}

// Whole turns off until theta lies in [-pi, pi]. Ordinary angles take the
// step-by-step path (each subtraction rounded as it happens); beyond
// kStepLimit, where steps would take long or never change the value, the exact
// IEEE remainder gives the same range. Infinities and NaN stay as they are.
double normalize_heading(double theta) {
    // An infinity is also larger than kStepLimit, and std::remainder gives NaN for an infinite
    // dividend. Returning here keeps the infinity rather than turning it into NaN.
    if (!std::isfinite(theta)) return theta;
    if (std::fabs(theta) > kStepLimit) return std::remainder(theta, kTwoPi);
    // Worked examples: 7.0 takes one step down to 7.0 - 6.2832 = 0.7168, and -4.0 takes one step
    // up to 2.2832. Exactly kPi and -kPi are left as they are, so both ends of the range can
    // occur.
    if (theta > kPi) {
        do theta -= kTwoPi;
        while (theta > kPi);
    } else if (theta < -kPi) {
        do theta += kTwoPi;
        while (theta < -kPi);
    }
    return theta;
}

PyObject* pose2d_normalize_angle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Pose2D.normalize_angle()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The heading changes in place, so an exclusive borrow is needed. If it can't be had, null is
    // returned before theta is touched.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Pose2D& p = value_of<Pose2D>(self);
    p.theta = normalize_heading(p.theta);
    Py_RETURN_NONE;
}

PyObject* pose2d_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Pose2D.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Reading only, so a shared borrow suffices. Only finiteness is tested: a heading of 100
    // radians is valid, and the stamp is never looked at.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Pose2D& p = value_of<Pose2D>(self);
    return PyBool_FromLong(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.theta));
}

// Each component gets its own 1e-9 tolerance, and headings are not normalised first. So theta = pi
// and theta = -pi, one direction, compare unequal, as do theta and theta + 2pi.
bool pose2d_equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Pose2D*>(a);
    const auto& r = *static_cast<const Pose2D*>(b);
    return within(l.x, r.x, 1e-9) && within(l.y, r.y, 1e-9) && within(l.theta, r.theta, 1e-9);
}

// All zero, the stamp included. The constructor requires x, y and theta (required = 3 below), so
// only timestamp_ns falls back to this record.
const Pose2D kPose2DDefaults{};

// Constructor parameters in positional order. Each row pairs a name with a conversion and the byte
// offset inside Pose2D that receives the value.
const Param kPose2DParams[] = {
    {"x", f64(), offsetof(Pose2D, x)},
    {"y", f64(), offsetof(Pose2D, y)},
    {"theta", f64(), offsetof(Pose2D, theta)},
    {"timestamp_ns", u64(), offsetof(Pose2D, timestamp_ns)},
};

// All four properties are writable, so a caller can set theta outside [-pi, pi]. It stays there
// until normalize_angle is called.
const Field kPose2DFields[] = {
    {"x", f64(), offsetof(Pose2D, x), Access::ReadWrite, "v", "X position (metres)"},
    {"y", f64(), offsetof(Pose2D, y), Access::ReadWrite, "v", "Y position (metres)"},
    {"theta", f64(), offsetof(Pose2D, theta), Access::ReadWrite, "v", "Heading (radians)"},
    {"timestamp_ns", u64(), offsetof(Pose2D, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// One value for each placeholder of repr_template, in the same order. The doubles print with
// {:.3}.
const ReprArg kPose2DRepr[] = {
    {offsetof(Pose2D, x), f64()},
    {offsetof(Pose2D, y), f64()},
    {offsetof(Pose2D, theta), f64()},
    {offsetof(Pose2D, timestamp_ns), u64()},
};

// origin is static and reads the clock. distance_to hands pose2d_distance to with_other, together
// with PyPose2D as the class the other argument is expected to have.
const PyMethodDef kPose2DMethods[] = {
    static_method("origin", pose2d_origin, "origin()\n--\n\nThe origin with heading 0, stamped with the current time."),
    method("distance_to", with_other<"Pose2D.distance_to()", Pose2D, PyPose2D, pose2d_distance>,
           "distance_to($self, other)\n--\n\nPlanar distance to another Pose2D, in metres."),
    method("normalize_angle", pose2d_normalize_angle,
           "normalize_angle($self)\n--\n\nBring theta into [-pi, pi] by whole turns, in place.\n\n"
           "Angles beyond 2**20 turns are reduced by an exact remainder; infinite and NaN\n"
           "headings are left unchanged."),
    method("is_valid", pose2d_is_valid, "is_valid($self)\n--\n\nTrue when x, y and theta are all finite."),
};

// ---- Pose3D --------------------------------------------------------------------------

constexpr std::size_t kPos = offsetof(Pose3D, position);
// Byte offsets of the nested position and orientation. Each repr row adds a member's offset inside
// Point3 or Quaternion to reach one component.
constexpr std::size_t kOri = offsetof(Pose3D, orientation);

// Unlike Pose3D(), whose stamp defaults to 0, identity stamps with the current time. Setting w = 1
// is needed because Pose3D{} zeroes all four quaternion components.
PyObject* pose3d_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Pose3D.identity()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    Pose3D p{};
    p.orientation.w = 1.0;
    p.timestamp_ns = msg::stamp_now();
    return wrap(PyPose3D, p);
}

PyObject* pose3d_from_pose_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"pose"};
    static const ArgSpec sig("Pose3D.from_pose_2d()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Pose2D in;
    // Copies a Pose2D record into `in`. On failure, null is returned before anything is built.
    if (!arg_record(a[0], PyPose2D, &in, "pose")) return nullptr;
    Pose3D p{};
    p.position = {in.x, in.y, 0.0};
    // A rotation by theta about z as a unit quaternion: (0, 0, sin(theta/2), cos(theta/2)).
    // Example: theta = pi/2 gives (0, 0, 0.7071, 0.7071), and theta = 0 gives the identity (0, 0,
    // 0, 1).
    p.orientation = {0.0, 0.0, std::sin(in.theta * 0.5), std::cos(in.theta * 0.5)};
    p.timestamp_ns = in.timestamp_ns;  // copied, not re-stamped
    return wrap(PyPose3D, p);
}

// Only positions count. Two poses at one point with different orientations are 0 apart.
PyObject* pose3d_distance(const Pose3D& pose, const Pose3D& o) {
    const msg::Point3& p = pose.position;
    double dx = p.x - o.position.x;
    double dy = p.y - o.position.y;
    double dz = p.z - o.position.z;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy + dz * dz));
}

PyObject* pose3d_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Pose3D.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Pose3D& p = value_of<Pose3D>(self);
    // Seven components go through the loop. Neither the stamp nor the quaternion's norm is
    // checked, so an all-zero orientation still counts as valid.
    const double v[] = {p.position.x,    p.position.y,    p.position.z,   p.orientation.x,
                        p.orientation.y, p.orientation.z, p.orientation.w};
    bool finite = true;
    for (double c : v) finite = finite && std::isfinite(c);
    return PyBool_FromLong(finite);
}

// Components are compared as stored. So q and -q, which are one rotation, compare unequal, and so
// does an unnormalised multiple of a unit quaternion.
bool pose3d_equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Pose3D*>(a);
    const auto& r = *static_cast<const Pose3D*>(b);
    return within(l.position.x, r.position.x, 1e-9) && within(l.position.y, r.position.y, 1e-9) &&
           within(l.position.z, r.position.z, 1e-9) && within(l.orientation.x, r.orientation.x, 1e-9) &&
           within(l.orientation.y, r.orientation.y, 1e-9) && within(l.orientation.z, r.orientation.z, 1e-9) &&
           within(l.orientation.w, r.orientation.w, 1e-9);
}

// Position zero, orientation the identity with w last, stamp 0. PyPose3D sets no required count,
// so every constructor parameter can fall back here.
const Pose3D kPose3DDefaults{{}, {0.0, 0.0, 0.0, 1.0}, 0};

// The rows from pose3d_params(0) come first, with timestamp_ns appended after them by rows.
constexpr auto kPose3DParams = rows(pose3d_params(0), std::array<Param, 1>{{
    {"timestamp_ns", u64(), offsetof(Pose3D, timestamp_ns)},
}});

// The same pattern for properties: the rows from pose3d_fields(0), then timestamp_ns.
constexpr auto kPose3DFields = rows(pose3d_fields(0), std::array<Field, 1>{{
    {"timestamp_ns", u64(), offsetof(Pose3D, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
}});

// Eight values for repr_template's eight placeholders: three for position, four for the quaternion
// in x, y, z, w order, then the stamp.
const ReprArg kPose3DRepr[] = {
    {kPos + offsetof(msg::Point3, x), f64()},     {kPos + offsetof(msg::Point3, y), f64()},
    {kPos + offsetof(msg::Point3, z), f64()},     {kOri + offsetof(msg::Quaternion, x), f64()},
    {kOri + offsetof(msg::Quaternion, y), f64()}, {kOri + offsetof(msg::Quaternion, z), f64()},
    {kOri + offsetof(msg::Quaternion, w), f64()}, {offsetof(Pose3D, timestamp_ns), u64()},
};

// from_pose_2d keeps its input's stamp, while identity reads the clock.
const PyMethodDef kPose3DMethods[] = {
    static_method("identity", pose3d_identity,
                  "identity()\n--\n\nPosition (0, 0, 0), orientation (0, 0, 0, 1), stamped with the current time."),
    static_method("from_pose_2d", pose3d_from_pose_2d,
                  "from_pose_2d(pose)\n--\n\nA Pose3D in the plane z = 0 with the heading as a rotation about z;\n"
                  "the time stamp of pose is kept."),
    method("distance_to", with_other<"Pose3D.distance_to()", Pose3D, PyPose3D, pose3d_distance>,
           "distance_to($self, other)\n--\n\nDistance between the positions of two Pose3D, in metres."),
    method("is_valid", pose3d_is_valid,
           "is_valid($self)\n--\n\nTrue when the position and the orientation components are all finite."),
};

}  // namespace

// Required x, y and theta match the doc string's signature. Equality goes through pose2d_equals,
// which ignores timestamp_ns.
const MsgClass PyPose2D{
    .record = record_info<Pose2D>(),
    .doc = "Pose2D(x, y, theta, timestamp_ns=0)\n--\n\n2D pose message (position and orientation)\n\n"
           "x and y in metres, theta in radians.\n\n"
           "Example:\n    pose = Pose2D(1.0, 2.0, math.pi / 2)",
    .topic_name = "pose",
    .defaults = &kPose2DDefaults,
    .params = kPose2DParams,
    .required = 3,
    .fields = kPose2DFields,
    .repr_template = "Pose2D(x={:.3}, y={:.3}, theta={:.3}, timestamp_ns={})",
    .repr_args = kPose2DRepr,
    .equals = pose2d_equals,
    .methods = kPose2DMethods,
};

// The constructor normalises nothing, so is_valid, equality and repr all see the quaternion
// components exactly as passed.
const MsgClass PyPose3D{
    .record = record_info<Pose3D>(),
    .doc = "Pose3D(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, timestamp_ns=0)\n--\n\n"
           "3D pose (position + orientation) \xe2\x80\x94 POD-optimized\n\n"
           "Position in metres, orientation as a quaternion (w last), stored as given.",
    .topic_name = "pose3d",
    .defaults = &kPose3DDefaults,
    .params = kPose3DParams,
    .fields = kPose3DFields,
    .repr_template = "Pose3D(pos=[{:.3}, {:.3}, {:.3}], quat=[{:.3}, {:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kPose3DRepr,
    .equals = pose3d_equals,
    .methods = kPose3DMethods,
};

}  // namespace tavik::py
