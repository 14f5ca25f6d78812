// Odometry: a planar pose and velocity estimate. Python reaches x, y, heading,
// forward velocity and yaw rate directly, the whole pose and twist through
// `update`, and the frame names through `set_frames`; the covariances travel
// unseen.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "messages/sensor.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Odometry;

// Byte offsets of the scalars that Python reaches directly. Each is the member's offset in
// Odometry plus the component's offset inside that member. kParams, kFields and kRepr all address
// the record through these constants.
constexpr std::size_t kX = offsetof(Odometry, pose) + offsetof(msg::Pose2D, x);
constexpr std::size_t kY = offsetof(Odometry, pose) + offsetof(msg::Pose2D, y);
constexpr std::size_t kTheta = offsetof(Odometry, pose) + offsetof(msg::Pose2D, theta);
// Forward velocity is element 0 of twist.linear, which sits at the array's own offset.
constexpr std::size_t kLinearX = offsetof(Odometry, twist) + offsetof(msg::Twist, linear);
// Yaw rate is element 2 of twist.angular, so the offset skips two doubles past the start of that
// array.
constexpr std::size_t kAngularZ = offsetof(Odometry, twist) + offsetof(msg::Twist, angular) + 2 * sizeof(double);

// Both records are converted into locals before either is written, so a failed twist conversion
// leaves the message as it was. The pose and twist are then copied whole, their own stamps
// included. Only the message stamp comes from the clock.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"pose", "twist"};
    static const ArgSpec sig("Odometry.update()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    msg::Pose2D pose;
    msg::Twist twist;
    if (!arg_record(a[0], PyPose2D, &pose, "pose") || !arg_record(a[1], PyTwist, &twist, "twist")) return nullptr;
    Odometry& odom = value_of<Odometry>(self);
    odom.pose = pose;
    odom.twist = twist;
    odom.timestamp_ns = msg::stamp_now();
    Py_RETURN_NONE;
}

// The first min(n, 31) bytes and a NUL after them; the bytes after that NUL
// keep what the field held. A longer name is cut and reported on standard
// error on every such call.
void write_frame(std::uint8_t (&field)[32], std::string_view name, const char* label) {
    // Only the warning depends on the length, and the copy below runs for any name. Example: a
    // 40-byte name logs one line and keeps its first 31 bytes.
    if (name.size() > 31) {
        std::string line = std::string("[WARN] Odometry ") + label + " '" + std::string(name) +
                           "' truncated to 31 bytes\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // The cap of 31 leaves the 32nd byte for the terminating NUL. An empty name writes just the
    // NUL at field[0].
    std::size_t n = std::min<std::size_t>(name.size(), 31);
    std::memcpy(field, name.data(), n);
    field[n] = 0;
}

// Both names are read as UTF-8 before anything is written, so a bad child name leaves the parent
// frame untouched too. Each field then goes through write_frame, so each may print its own
// truncation line.
PyObject* set_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"frame", "child_frame"};
    static const ArgSpec sig("Odometry.set_frames()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    std::string_view frame, child;
    if (!arg_utf8(a[0], &frame, "frame") || !arg_utf8(a[1], &child, "child_frame")) return nullptr;
    Odometry& odom = value_of<Odometry>(self);
    write_frame(odom.frame_id, frame, "frame_id");
    write_frame(odom.child_frame_id, child, "child_frame_id");
    Py_RETURN_NONE;
}

// Timestamps are not checked, only the pose's three scalars and every element of the two twist
// arrays. A single NaN or infinity anywhere gives False, and the && chain stops calling isfinite
// after the first failure.
PyObject* is_valid(const Odometry& o) {
    bool finite = std::isfinite(o.pose.x) && std::isfinite(o.pose.y) && std::isfinite(o.pose.theta);
    for (double v : o.twist.linear) finite = finite && std::isfinite(v);
    for (double v : o.twist.angular) finite = finite && std::isfinite(v);
    return bool_result(finite);
}

// The pose's and the twist's own stamps take the construction time; the
// message stamp follows the argument.
int stamp(void* record, std::uint64_t) {
    // The incoming number is ignored here. Odometry::create is built only to lend its pose and
    // twist stamps, and every other field of odom keeps what construction gave it.
    auto& odom = *static_cast<Odometry*>(record);
    Odometry fresh = Odometry::create();
    odom.pose.timestamp_ns = fresh.pose.timestamp_ns;
    odom.twist.timestamp_ns = fresh.twist.timestamp_ns;
    return 0;
}

// Value-initialised, so every scalar is zero: Odometry() is at the origin, at rest, with
// timestamp_ns 0 unless that argument is passed.
const Odometry kDefaults{};

// This order is the constructor's positional order, so the first three positional arguments set x,
// y and theta. Frame names and covariances have no parameter.
const Param kParams[] = {
    {"x", f64(), kX},
    {"y", f64(), kY},
    {"theta", f64(), kTheta},
    {"linear_velocity", f64(), kLinearX},
    {"angular_velocity", f64(), kAngularZ},
    {"timestamp_ns", u64(), offsetof(Odometry, timestamp_ns)},
};

// Every field is read-write and writes straight through the offsets above. Frame names are
// reachable only through set_frames.
const Field kFields[] = {
    {"x", f64(), kX, Access::ReadWrite, "v", "X position (metres)"},
    {"y", f64(), kY, Access::ReadWrite, "v", "Y position (metres)"},
    {"theta", f64(), kTheta, Access::ReadWrite, "v", "Heading (radians)"},
    {"linear_velocity", f64(), kLinearX, Access::ReadWrite, "v", "Forward velocity (m/s)"},
    {"angular_velocity", f64(), kAngularZ, Access::ReadWrite, "v", "Yaw rate (rad/s)"},
    {"timestamp_ns", u64(), offsetof(Odometry, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Six values in the order of the template's six placeholders. Reordering either list breaks the
// pairing.
const ReprArg kRepr[] = {
    {kX, f64()}, {kY, f64()}, {kTheta, f64()}, {kLinearX, f64()}, {kAngularZ, f64()},
    {offsetof(Odometry, timestamp_ns), u64()},
};

// is_valid is wrapped by reader, which hands it the record itself instead of the Python object.
const PyMethodDef kMethods[] = {
    method("update", update,
           "update($self, pose, twist)\n--\n\n"
           "Replace the pose and the twist and stamp the message with the current time."),
    method("set_frames", set_frames,
           "set_frames($self, frame, child_frame)\n--\n\n"
           "Set the parent and child frame names (at most 31 bytes each; longer names are cut)."),
    method("is_valid", reader<"Odometry.is_valid()", Odometry, is_valid>,
           "is_valid($self)\n--\n\nTrue when the pose and all twist components are finite."),
};

}  // namespace

// Registered under the topic "odom", with stamp as the finish hook.
const MsgClass PyOdometry{
    .record = record_info<Odometry>(),
    .doc = "Odometry(x=0.0, y=0.0, theta=0.0, linear_velocity=0.0, angular_velocity=0.0, timestamp_ns=0)\n--\n\n"
           "Odometry message (pose + velocity)\n\n"
           "Example:\n"
           "    odom = Odometry(1.0, 2.0, 0.5, linear_velocity=0.3)\n"
           "    odom.set_frames(\"odom\", \"base_link\")",
    .topic_name = "odom",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = stamp,
    .fields = kFields,
    .repr_template = "Odometry(x={:.3}, y={:.3}, theta={:.3}, v_lin={:.3}, v_ang={:.3}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
