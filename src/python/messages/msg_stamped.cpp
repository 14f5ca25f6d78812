// TransformStamped (translation and rotation quaternion, w last) and
// PoseStamped (a Pose3D tied to a named frame). Both compare by identity.
#include <cmath>

#include "messages/geometry.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_common.hpp"

namespace tavik::py {
namespace {

using msg::Pose2D;
using msg::PoseStamped;
using msg::TransformStamped;

// ---- TransformStamped -------------------------------------------------------------------

constexpr std::size_t kT = offsetof(TransformStamped, translation);
// The component offsets below are computed as array start + i * kD. This relies on translation and
// rotation being contiguous arrays of doubles.
constexpr std::size_t kR = offsetof(TransformStamped, rotation);
constexpr std::size_t kD = sizeof(double);

PyObject* transform_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformStamped.identity()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The quaternion (0, 0, 0, 1), with w last, is the rotation that changes nothing.
    return wrap(PyTransformStamped, TransformStamped::create({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}));
}

// A planar pose becomes a rotation about z by theta, using the quaternion (0, 0, sin(theta/2),
// cos(theta/2)). For example, theta = pi/2 gives about (0, 0, 0.7071, 0.7071). z is set to 0.
PyObject* transform_from_pose_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"pose"};
    static const ArgSpec sig("TransformStamped.from_pose_2d()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Left uninitialised; arg_record fills it in or the call returns nullptr.
    Pose2D p;
    if (!arg_record(a[0], PyPose2D, &p, "pose")) return nullptr;
    // Stamped now: the pose's own time stamp is not carried over.
    return wrap(PyTransformStamped, TransformStamped::create({p.x, p.y, 0.0}, {0.0, 0.0, std::sin(p.theta * 0.5),
                                                                              std::cos(p.theta * 0.5)}));
}

PyObject* transform_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("TransformStamped.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const TransformStamped& t = value_of<TransformStamped>(self);
    // The translation has to be checked here, because nothing later looks at it. The rotation
    // check makes a non-finite component fail before the norm is taken.
    for (double v : t.translation) {
        if (!std::isfinite(v)) Py_RETURN_FALSE;
    }
    for (double v : t.rotation) {
        if (!std::isfinite(v)) Py_RETURN_FALSE;
    }
    const double* r = t.rotation;
    // The full four-component length. For example, (0.6, 0, 0, 0.8) has norm 1, which is valid,
    // while (0, 0, 0, 2) has norm 2, which is not.
    double norm = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    // The tolerance applies to the length itself, not to its square.
    return PyBool_FromLong(std::fabs(norm - 1.0) < 1e-6);
}

PyObject* transform_normalize_rotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    static const ArgSpec sig("TransformStamped.normalize_rotation()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // An exclusive borrow is taken because the rotation is rewritten in place.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    double* r = value_of<TransformStamped>(self).rotation;
    double n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    // Near-zero lengths are skipped so the components are never divided by zero or by a vanishing
    // value. For example, (0, 0, 0, 2) becomes (0, 0, 0, 1).
    if (n > 1e-12) {  // false for NaN too: the rotation stays as it is
        for (int i = 0; i < 4; ++i) r[i] /= n;
    }
    Py_RETURN_NONE;
}

// Aggregate order is translation, then rotation, then time stamp: identity rotation, zero
// translation, time stamp 0.
const TransformStamped kTransformDefaults{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}, 0};

// Flattens the two arrays into seven scalar keywords plus the time stamp, in the order shown in
// the class doc.
const Param kTransformParams[] = {
    {"tx", f64(), kT + 0 * kD}, {"ty", f64(), kT + 1 * kD}, {"tz", f64(), kT + 2 * kD},
    {"rx", f64(), kR + 0 * kD}, {"ry", f64(), kR + 1 * kD}, {"rz", f64(), kR + 2 * kD},
    {"rw", f64(), kR + 3 * kD}, {"timestamp_ns", u64(), offsetof(TransformStamped, timestamp_ns)},
};

const Field kTransformFields[] = {
    {"tx", f64(), kT + 0 * kD, Access::ReadWrite, "v", "Translation x (metres)"},
    {"ty", f64(), kT + 1 * kD, Access::ReadWrite, "v", "Translation y (metres)"},
    {"tz", f64(), kT + 2 * kD, Access::ReadWrite, "v", "Translation z (metres)"},
    {"rx", f64(), kR + 0 * kD, Access::ReadWrite, "v", "Rotation x"},
    {"ry", f64(), kR + 1 * kD, Access::ReadWrite, "v", "Rotation y"},
    {"rz", f64(), kR + 2 * kD, Access::ReadWrite, "v", "Rotation z"},
    {"rw", f64(), kR + 3 * kD, Access::ReadWrite, "v", "Rotation w (scalar)"},
    {"timestamp_ns", u64(), offsetof(TransformStamped, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Seven components and then the time stamp, matching the eight placeholders of repr_template.
const ReprArg kTransformRepr[] = {
    {kT + 0 * kD, f64()}, {kT + 1 * kD, f64()}, {kT + 2 * kD, f64()}, {kR + 0 * kD, f64()},
    {kR + 1 * kD, f64()}, {kR + 2 * kD, f64()}, {kR + 3 * kD, f64()},
    {offsetof(TransformStamped, timestamp_ns), u64()},
};

// Two factories and two instance methods. Only normalize_rotation changes the object.
const PyMethodDef kTransformMethods[] = {
    static_method("identity", transform_identity,
                  "identity()\n--\n\nNo translation and no rotation, stamped with the current time."),
    static_method("from_pose_2d", transform_from_pose_2d,
                  "from_pose_2d(pose)\n--\n\nThe transform of a planar pose (rotation about z), stamped with the "
                  "current time."),
    method("is_valid", transform_is_valid,
           "is_valid($self)\n--\n\nTrue when every component is finite and the rotation has unit length "
           "within 1e-6."),
    method("normalize_rotation", transform_normalize_rotation,
           "normalize_rotation($self)\n--\n\nScale the rotation to unit length in place; a zero rotation is left "
           "unchanged."),
};

// ---- PoseStamped ------------------------------------------------------------------------

constexpr std::size_t kPos = offsetof(PoseStamped, pose) + offsetof(msg::Pose3D, position);

// Everything is zeroed except the orientation's w, so the default orientation is the identity
// quaternion.
const PoseStamped kPoseDefaults = [] {
    PoseStamped p{};
    p.pose.orientation.w = 1.0;
    return p;
}();

// Combines the pose parameters, placed at the pose's offset, with the frame name and time stamp,
// giving the keyword order of the class doc.
constexpr auto kPoseParams = rows(pose3d_params(offsetof(PoseStamped, pose)), std::array<Param, 2>{{
    {"frame_id", text(32), offsetof(PoseStamped, frame_id)},
    {"timestamp_ns", u64(), offsetof(PoseStamped, timestamp_ns)},
}});

// Unlike in SegmentationMask, frame_id can be written here, through text(32).
constexpr auto kPoseFields = rows(pose3d_fields(offsetof(PoseStamped, pose)), std::array<Field, 2>{{
    {"frame_id", text(32), offsetof(PoseStamped, frame_id), Access::ReadWrite, "v",
     "Coordinate frame (at most 31 bytes)"},
    {"timestamp_ns", u64(), offsetof(PoseStamped, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
}});

// Reads the position as three consecutive doubles, reusing the kD stride, followed by the frame
// name and time stamp for the template.
const ReprArg kPoseRepr[] = {
    {kPos + 0 * kD, f64()},
    {kPos + 1 * kD, f64()},
    {kPos + 2 * kD, f64()},
    {offsetof(PoseStamped, frame_id), text(32)},
    {offsetof(PoseStamped, timestamp_ns), u64()},
};

}  // namespace

// There is no finish step, so a rotation passed to the constructor is stored without normalising.
// is_valid and normalize_rotation are the only checks.
const MsgClass PyTransformStamped{
    .record = record_info<TransformStamped>(),
    .doc = "TransformStamped(tx=0.0, ty=0.0, tz=0.0, rx=0.0, ry=0.0, rz=0.0, rw=1.0, timestamp_ns=0)\n--\n\n"
           "3D transform (translation + rotation)\n\n"
           "Translation in metres, rotation as a quaternion (w last), stored as given.",
    .topic_name = "transform",
    .defaults = &kTransformDefaults,
    .params = kTransformParams,
    .fields = kTransformFields,
    .repr_template = "TransformStamped(t=[{:.3}, {:.3}, {:.3}], r=[{:.3}, {:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kTransformRepr,
    .methods = kTransformMethods,
};

// Has no extra methods; construction, attributes and repr come from the shared tables alone.
const MsgClass PyPoseStamped{
    .record = record_info<PoseStamped>(),
    .doc = "PoseStamped(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, frame_id=\"\", timestamp_ns=0)\n--\n\n"
           "3D pose with coordinate frame\n\n"
           "frame_id keeps at most 31 bytes of UTF-8.",
    .topic_name = "pose_stamped",
    .defaults = &kPoseDefaults,
    .params = kPoseParams,
    .fields = kPoseFields,
    .repr_template = "PoseStamped(pos=[{:.3}, {:.3}, {:.3}], frame='{}', timestamp_ns={})",
    .repr_args = kPoseRepr,
};

}  // namespace tavik::py
