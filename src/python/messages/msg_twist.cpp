// Twist (linear and angular velocity) and Accel (linear and angular
// acceleration): one layout, one property set and one validity test. Only
// Twist compares by value (1e-9 per component); Accel compares by identity.
#include <cmath>

#include "messages/geometry.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Accel;
using msg::Twist;

// One set of offset tables is built from Twist and reused for Accel. This assertion fails the
// build if the two layouts ever drift apart.
static_assert(offsetof(Twist, linear) == offsetof(Accel, linear) &&
              offsetof(Twist, angular) == offsetof(Accel, angular) &&
              offsetof(Twist, timestamp_ns) == offsetof(Accel, timestamp_ns) && sizeof(Twist) == sizeof(Accel));

// These are the base offsets of the two vectors and the stamp; component i lies i doubles past its
// base.
constexpr std::size_t kLin = offsetof(Twist, linear);
constexpr std::size_t kAng = offsetof(Twist, angular);
constexpr std::size_t kStamp = offsetof(Twist, timestamp_ns);

// Both records start with the six components, so one reading serves both.
bool six_finite(const double* linear, const double* angular) {
    // Each pass tests component i of both vectors. Any NaN or infinity returns false; for example,
    // linear [1, inf, 0] stops at i = 1.
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(linear[i]) || !std::isfinite(angular[i])) return false;
    }
    return true;
}

PyObject* twist_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Twist.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Twist& t = value_of<Twist>(self);
    return PyBool_FromLong(six_finite(t.linear, t.angular));
}

PyObject* accel_is_valid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Accel.is_valid()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Accel& a = value_of<Accel>(self);
    return PyBool_FromLong(six_finite(a.linear, a.angular));
}

PyObject* twist_stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Twist.stop()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // All six components are zero.
    return wrap(PyTwist, Twist::create({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}));
}

PyObject* twist_new_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"linear_x", "angular_z"};
    static const ArgSpec sig("Twist.new_2d()", names, 0);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double v[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        // An argument that is left out leaves its slot null, so its value stays 0.0.
        // new_2d(angular_z=0.5) yields a pure yaw rate.
        if (a[i] && !arg(a[i], f64(), &v[i], names[i])) return nullptr;
    }
    // linear_x goes to linear[0] and angular_z to angular[2]; the other four components are zero.
    return wrap(PyTwist, Twist::create({v[0], 0.0, 0.0}, {0.0, 0.0, v[1]}));
}

bool twist_equals(const void* a, const void* b) {
    const auto& l = *static_cast<const Twist*>(a);
    const auto& r = *static_cast<const Twist*>(b);
    for (int i = 0; i < 3; ++i) {
        // Each component must lie within 1e-9 of its counterpart. timestamp_ns is never compared,
        // so twists that differ only in stamp are equal.
        if (!within(l.linear[i], r.linear[i], 1e-9) || !within(l.angular[i], r.angular[i], 1e-9)) return false;
    }
    return true;
}

// Both are value-initialized, so all six components and the stamp are zero.
const Twist kTwistDefaults{};
const Accel kAccelDefaults{};

// The constructor's parameters and the properties: the same for both classes.
const Param kParams[] = {
    {"linear_x", f64(), kLin + 0 * sizeof(double)},
    {"linear_y", f64(), kLin + 1 * sizeof(double)},
    {"linear_z", f64(), kLin + 2 * sizeof(double)},
    {"angular_x", f64(), kAng + 0 * sizeof(double)},
    {"angular_y", f64(), kAng + 1 * sizeof(double)},
    {"angular_z", f64(), kAng + 2 * sizeof(double)},
    {"timestamp_ns", u64(), kStamp},
};

const Field kFields[] = {
    {"linear_x", f64(), kLin + 0 * sizeof(double), Access::ReadWrite, "v", "Linear x component"},
    {"linear_y", f64(), kLin + 1 * sizeof(double), Access::ReadWrite, "v", "Linear y component"},
    {"linear_z", f64(), kLin + 2 * sizeof(double), Access::ReadWrite, "v", "Linear z component"},
    {"angular_x", f64(), kAng + 0 * sizeof(double), Access::ReadWrite, "v", "Angular x component"},
    {"angular_y", f64(), kAng + 1 * sizeof(double), Access::ReadWrite, "v", "Angular y component"},
    {"angular_z", f64(), kAng + 2 * sizeof(double), Access::ReadWrite, "v", "Angular z component"},
    {"timestamp_ns", u64(), kStamp, Access::ReadWrite, "v", "Timestamp in nanoseconds since the UNIX epoch"},
};

// The six components come first, then the stamp, matching the placeholder order in both repr
// templates.
const ReprArg kRepr[] = {
    {kLin + 0 * sizeof(double), f64()}, {kLin + 1 * sizeof(double), f64()}, {kLin + 2 * sizeof(double), f64()},
    {kAng + 0 * sizeof(double), f64()}, {kAng + 1 * sizeof(double), f64()}, {kAng + 2 * sizeof(double), f64()},
    {kStamp, u64()},
};

const PyMethodDef kTwistMethods[] = {
    static_method("stop", twist_stop, "stop()\n--\n\nA zero twist stamped with the current time."),
    static_method("new_2d", twist_new_2d,
                  "new_2d(linear_x=0.0, angular_z=0.0)\n--\n\n"
                  "A planar twist (forward speed and yaw rate) stamped with the current time."),
    method("is_valid", twist_is_valid, "is_valid($self)\n--\n\nTrue when all six components are finite."),
};

// Accel gets only the validity test; stop and new_2d exist on Twist alone.
const PyMethodDef kAccelMethods[] = {
    method("is_valid", accel_is_valid, "is_valid($self)\n--\n\nTrue when all six components are finite."),
};

}  // namespace

const MsgClass PyTwist{
    .record = record_info<Twist>(),
    .doc = "Twist(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
           "timestamp_ns=0)\n--\n\nFull 6-DOF velocity (linear + angular) for 3D robots\n\n"
           "Linear components in m/s, angular components in rad/s.",
    .topic_name = "twist",
    .defaults = &kTwistDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Twist(lin=[{:.3}, {:.3}, {:.3}], ang=[{:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kRepr,
    .equals = twist_equals,
    .methods = kTwistMethods,
};

// PyAccel shares kParams, kFields and kRepr with PyTwist, which the static_assert above allows.
const MsgClass PyAccel{
    .record = record_info<Accel>(),
    .doc = "Accel(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
           "timestamp_ns=0)\n--\n\n3D acceleration (linear + angular)\n\n"
           "Linear components in m/s^2, angular components in rad/s^2.",
    .topic_name = "accel",
    .defaults = &kAccelDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Accel(lin=[{:.3}, {:.3}, {:.3}], ang=[{:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kAccelMethods,
};

}  // namespace tavik::py
