// PoseWithCovariance, TwistWithCovariance and AccelStamped: a nested pose,
// twist or accel value with a frame name and an outer time stamp (the nested
// value keeps a stamp of its own, which no property shows). Covariances are
// 6 x 6 row-major; a write overwrites a prefix and never refuses a length.
// All three compare by identity.
#include "messages/geometry.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_common.hpp"

namespace tavik::py {
namespace {

using msg::AccelStamped;
using msg::PoseWithCovariance;
using msg::TwistWithCovariance;

// Size of one component double, used to step through the x, y and z of a nested vector by 0, 1 or
// 2 times kD.
constexpr std::size_t kD = sizeof(double);

// A new list of three covariance entries (the diagonal of one 3 x 3 block).
PyObject* diagonal(const double* cov, int first) {
    // A row-major 6 x 6 matrix has row stride 6, so each step down its diagonal adds 7. first 0
    // gives [0], [7], [14] and first 21 gives [21], [28], [35]. The caller must pass a pointer to
    // at least first + 15 doubles.
    return Py_BuildValue("[ddd]", cov[first], cov[first + 7], cov[first + 14]);
}

// Shared body of the four variance methods. R picks the record type and First picks the block: 0
// for the upper-left block, 21 for the lower-right one. Each caller keeps its own static ArgSpec
// so that errors name the right method.
template <class R, int First>
PyObject* variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const ArgSpec& sig) {
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The three entries are read while the shared borrow is held, and the list holds new float
    // objects with their values.
    return diagonal(value_of<R>(self).covariance, First);
}

PyObject* position_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("PoseWithCovariance.position_variance()");
    return variance<PoseWithCovariance, 0>(self, args, nargs, kwnames, sig);
}
PyObject* orientation_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("PoseWithCovariance.orientation_variance()");
    // 21 = 3 * 6 + 3, the first diagonal entry of the rotational block.
    return variance<PoseWithCovariance, 21>(self, args, nargs, kwnames, sig);
}
PyObject* linear_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TwistWithCovariance.linear_variance()");
    return variance<TwistWithCovariance, 0>(self, args, nargs, kwnames, sig);
}
PyObject* angular_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TwistWithCovariance.angular_variance()");
    return variance<TwistWithCovariance, 21>(self, args, nargs, kwnames, sig);
}

// The nested twist and accel are stamped when built, the outer stamp is the
// argument; the nested pose keeps 0.
int stamp_nested_twist(void* record, std::uint64_t) {
    // Writes only the nested stamp, so the outer timestamp_ns written from the parameters is kept.
    static_cast<TwistWithCovariance*>(record)->twist.timestamp_ns = msg::stamp_now();
    return 0;
}
int stamp_nested_accel(void* record, std::uint64_t) {
    static_cast<AccelStamped*>(record)->accel.timestamp_ns = msg::stamp_now();
    return 0;
}

// ---- PoseWithCovariance -------------------------------------------------------------------

constexpr std::size_t kPos = offsetof(PoseWithCovariance, pose) + offsetof(msg::Pose3D, position);

// qw defaults to 1 so that a pose built with no arguments has the identity orientation. The
// covariance stays all zeros.
const PoseWithCovariance kPoseDefaults = [] {
    PoseWithCovariance p{};
    p.pose.orientation.w = 1.0;
    return p;
}();

// Nine parameters in positional order: the seven pose rows, then frame_id and timestamp_ns,
// matching the signature at the top of the doc string.
constexpr auto kPoseParams = rows(pose3d_params(offsetof(PoseWithCovariance, pose)), std::array<Param, 2>{{
    {"frame_id", text(32), offsetof(PoseWithCovariance, frame_id)},
    {"timestamp_ns", u64(), offsetof(PoseWithCovariance, timestamp_ns)},
}});

// Ten properties: the seven pose rows followed by covariance, frame_id and timestamp_ns.
// covariance spans 36 doubles at its offset.
constexpr auto kPoseFields = rows(pose3d_fields(offsetof(PoseWithCovariance, pose)), std::array<Field, 3>{{
    {"covariance", array(Kind::F64, 36), offsetof(PoseWithCovariance, covariance), Access::ReadWrite, "cov",
     "6x6 covariance, row-major over x, y, z, roll, pitch, yaw (36 floats; a shorter list writes the first "
     "entries, the others keep theirs)"},
    {"frame_id", text(32), offsetof(PoseWithCovariance, frame_id), Access::ReadWrite, "v",
     "Coordinate frame (at most 31 bytes)"},
    {"timestamp_ns", u64(), offsetof(PoseWithCovariance, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
}});

// Only the position's x, y and z are printed, reached from kPos one double apart. The orientation
// and the covariance are left out.
const ReprArg kPoseRepr[] = {
    {kPos + 0 * kD, f64()},
    {kPos + 1 * kD, f64()},
    {kPos + 2 * kD, f64()},
    {offsetof(PoseWithCovariance, frame_id), text(32)},
    {offsetof(PoseWithCovariance, timestamp_ns), u64()},
};

const PyMethodDef kPoseMethods[] = {
    method("position_variance", position_variance,
           "position_variance($self)\n--\n\nThe x, y and z variances (covariance[0], [7], [14])."),
    method("orientation_variance", orientation_variance,
           "orientation_variance($self)\n--\n\nThe roll, pitch and yaw variances (covariance[21], [28], [35])."),
};

// ---- TwistWithCovariance and AccelStamped ---------------------------------------------------

// Offsets of the linear and angular components of a nested twist or accel.
template <std::size_t Nested>
struct Motion {
    // Record offsets of the nested linear and angular vectors. Each vector's x, y and z are then
    // reached by adding 0, 1 or 2 doubles.
    static constexpr std::size_t lin = Nested + offsetof(msg::Twist, linear);
    static constexpr std::size_t ang = Nested + offsetof(msg::Twist, angular);
};
using TwistAt = Motion<offsetof(TwistWithCovariance, twist)>;
using AccelAt = Motion<offsetof(AccelStamped, accel)>;
// AccelAt reuses the Twist offsets on an Accel. If the two structs ever placed linear or angular
// differently, the build stops here instead of the accel rows addressing the wrong doubles.
static_assert(offsetof(msg::Twist, linear) == offsetof(msg::Accel, linear) &&
              offsetof(msg::Twist, angular) == offsetof(msg::Accel, angular));

// All zeros, including the covariance and both nested stamps, until finish stamps the twist.
const TwistWithCovariance kTwistDefaults{};

// Eight parameters: the six motion components, then frame_id and timestamp_ns.
constexpr auto kTwistParams = rows(motion_params(offsetof(TwistWithCovariance, twist)), std::array<Param, 2>{{
    {"frame_id", text(32), offsetof(TwistWithCovariance, frame_id)},
    {"timestamp_ns", u64(), offsetof(TwistWithCovariance, timestamp_ns)},
}});

// Listed in full so that each row carries its unit. The offsets equal those of motion_params, so
// the constructor and the properties address the same doubles.
const Field kTwistFields[] = {
    {"linear_x", f64(), TwistAt::lin + 0 * kD, Access::ReadWrite, "v", "Linear x (m/s)"},
    {"linear_y", f64(), TwistAt::lin + 1 * kD, Access::ReadWrite, "v", "Linear y (m/s)"},
    {"linear_z", f64(), TwistAt::lin + 2 * kD, Access::ReadWrite, "v", "Linear z (m/s)"},
    {"angular_x", f64(), TwistAt::ang + 0 * kD, Access::ReadWrite, "v", "Angular x (rad/s)"},
    {"angular_y", f64(), TwistAt::ang + 1 * kD, Access::ReadWrite, "v", "Angular y (rad/s)"},
    {"angular_z", f64(), TwistAt::ang + 2 * kD, Access::ReadWrite, "v", "Angular z (rad/s)"},
    {"covariance", array(Kind::F64, 36), offsetof(TwistWithCovariance, covariance), Access::ReadWrite, "cov",
     "6x6 covariance, row-major over linear x, y, z and angular x, y, z (36 floats; a shorter list writes the "
     "first entries, the others keep theirs)"},
    {"frame_id", text(32), offsetof(TwistWithCovariance, frame_id), Access::ReadWrite, "v",
     "Coordinate frame (at most 31 bytes)"},
    {"timestamp_ns", u64(), offsetof(TwistWithCovariance, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Prints all six components to three significant digits, then the outer stamp. frame_id is not
// shown.
const ReprArg kTwistRepr[] = {
    {TwistAt::lin + 0 * kD, f64()}, {TwistAt::lin + 1 * kD, f64()}, {TwistAt::lin + 2 * kD, f64()},
    {TwistAt::ang + 0 * kD, f64()}, {TwistAt::ang + 1 * kD, f64()}, {TwistAt::ang + 2 * kD, f64()},
    {offsetof(TwistWithCovariance, timestamp_ns), u64()},
};

// The same diagonal walk as the pose methods: block 0 is linear and block 21 is angular.
const PyMethodDef kTwistMethods[] = {
    method("linear_variance", linear_variance,
           "linear_variance($self)\n--\n\nThe linear x, y and z variances (covariance[0], [7], [14])."),
    method("angular_variance", angular_variance,
           "angular_variance($self)\n--\n\nThe angular x, y and z variances (covariance[21], [28], [35])."),
};

// All zeros. An AccelStamped has no covariance, so no entry needs a starting value.
const AccelStamped kAccelDefaults{};

// Eight parameters in the same order as the twist: six components, frame_id, timestamp_ns.
constexpr auto kAccelParams = rows(motion_params(offsetof(AccelStamped, accel)), std::array<Param, 2>{{
    {"frame_id", text(32), offsetof(AccelStamped, frame_id)},
    {"timestamp_ns", u64(), offsetof(AccelStamped, timestamp_ns)},
}});

// No covariance row here, since the record has none; for the same reason the class has no variance
// methods.
const Field kAccelFields[] = {
    {"linear_x", f64(), AccelAt::lin + 0 * kD, Access::ReadWrite, "v", "Linear x (m/s^2)"},
    {"linear_y", f64(), AccelAt::lin + 1 * kD, Access::ReadWrite, "v", "Linear y (m/s^2)"},
    {"linear_z", f64(), AccelAt::lin + 2 * kD, Access::ReadWrite, "v", "Linear z (m/s^2)"},
    {"angular_x", f64(), AccelAt::ang + 0 * kD, Access::ReadWrite, "v", "Angular x (rad/s^2)"},
    {"angular_y", f64(), AccelAt::ang + 1 * kD, Access::ReadWrite, "v", "Angular y (rad/s^2)"},
    {"angular_z", f64(), AccelAt::ang + 2 * kD, Access::ReadWrite, "v", "Angular z (rad/s^2)"},
    {"frame_id", text(32), offsetof(AccelStamped, frame_id), Access::ReadWrite, "v",
     "Coordinate frame (at most 31 bytes)"},
    {"timestamp_ns", u64(), offsetof(AccelStamped, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Prints the linear components, the frame and the outer stamp. The angular components are left
// out.
const ReprArg kAccelRepr[] = {
    {AccelAt::lin + 0 * kD, f64()},
    {AccelAt::lin + 1 * kD, f64()},
    {AccelAt::lin + 2 * kD, f64()},
    {offsetof(AccelStamped, frame_id), text(32)},
    {offsetof(AccelStamped, timestamp_ns), u64()},
};

}  // namespace

// No finish hook, unlike the other two classes, so building a pose never reads the clock.
const MsgClass PyPoseWithCovariance{
    .record = record_info<PoseWithCovariance>(),
    .doc = "PoseWithCovariance(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, frame_id=\"\", "
           "timestamp_ns=0)\n--\n\n3D pose with 6x6 covariance matrix\n\n"
           "The covariance starts at all zeros; assigning a shorter sequence overwrites its first entries.",
    .topic_name = "pose_cov",
    .defaults = &kPoseDefaults,
    .params = kPoseParams,
    .fields = kPoseFields,
    .repr_template = "PoseWithCovariance(pos=[{:.3}, {:.3}, {:.3}], frame='{}', timestamp_ns={})",
    .repr_args = kPoseRepr,
    .methods = kPoseMethods,
};

// finish stamps the nested twist after the parameters are written. The outer timestamp_ns stays as
// passed.
const MsgClass PyTwistWithCovariance{
    .record = record_info<TwistWithCovariance>(),
    .doc = "TwistWithCovariance(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, "
           "angular_z=0.0, frame_id=\"\", timestamp_ns=0)\n--\n\n3D twist with 6x6 covariance matrix\n\n"
           "The covariance starts at all zeros; assigning a shorter sequence overwrites its first entries.",
    .topic_name = "twist_cov",
    .defaults = &kTwistDefaults,
    .params = kTwistParams,
    .finish = stamp_nested_twist,
    .fields = kTwistFields,
    .repr_template = "TwistWithCovariance(lin=[{:.3}, {:.3}, {:.3}], ang=[{:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kTwistRepr,
    .methods = kTwistMethods,
};

// No methods table: without a covariance there is no variance to query.
const MsgClass PyAccelStamped{
    .record = record_info<AccelStamped>(),
    .doc = "AccelStamped(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
           "frame_id=\"\", timestamp_ns=0)\n--\n\n3D acceleration with coordinate frame",
    .topic_name = "accel_stamped",
    .defaults = &kAccelDefaults,
    .params = kAccelParams,
    .finish = stamp_nested_accel,
    .fields = kAccelFields,
    .repr_template = "AccelStamped(lin=[{:.3}, {:.3}, {:.3}], frame='{}', timestamp_ns={})",
    .repr_args = kAccelRepr,
};

}  // namespace tavik::py
