// Imu: one reading of an inertial measurement unit. Values are stored exactly
// as given: nothing normalises the quaternion or checks a covariance.
#include <cmath>
#include <cstring>

#include "messages/geometry.hpp"
#include "messages/sensor.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Imu;

// Byte offset of element i of a double array that starts at `field`. For example, accel(2) is the
// offset of linear_acceleration plus 16.
constexpr std::size_t element(std::size_t field, int i) { return field + sizeof(double) * i; }
constexpr std::size_t accel(int i) { return element(offsetof(Imu, linear_acceleration), i); }
constexpr std::size_t gyro(int i) { return element(offsetof(Imu, angular_velocity), i); }
// Elements 0 to 3 of orientation are x, y, z and w: the order the qx to qw fields and
// set_orientation_from_euler both use.
constexpr std::size_t quat(int i) { return element(offsetof(Imu, orientation), i); }

// ---- covariances ---------------------------------------------------------------------------
// Reading gives the nine values; writing converts the sequence (conversion
// errors under "cov"), then requires exactly nine elements.
template <std::size_t Offset>
PyObject* covariance_get(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Converts the nine doubles at Offset in the record while a shared borrow is held.
    return to_python(static_cast<const char*>(record_of(self)) + Offset, array(Kind::F64, 9));
}

template <std::size_t Offset>
int covariance_set(PyObject* self, PyObject* value, void* closure) {
    if (!value) return refuse_delete();
    Staged staged;
    // The sequence is converted before the object is borrowed, so a failed element leaves the
    // stored matrix unchanged.
    if (!stage(value, array(Kind::F64, 9), staged)) {
        add_param_note("cov");
        return -1;
    }
    // `closure` is the attribute name the macro passes. A six-element list therefore gives, for
    // example, "orientation_covariance must have exactly 9 elements (3x3 row-major), got 6".
    if (staged.count != 9) {
        PyErr_Format(PyExc_ValueError, "%s must have exactly 9 elements (3x3 row-major), got %zu",
                     static_cast<const char*>(closure), staged.count);
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    // Copies the nine doubles, 72 bytes, straight into the record at Offset.
    std::memcpy(static_cast<char*>(record_of(self)) + Offset, staged.data(), 9 * sizeof(double));
    return 0;
}

// Expands to one PyGetSetDef whose getter and setter are bound to the field's offset. Its closure
// is the field name as text, which the length error prints.
#define TAVIK_COVARIANCE(name, doc)                                                                      \
    {#name, covariance_get<offsetof(Imu, name)>, covariance_set<offsetof(Imu, name)>, doc,               \
     const_cast<char*>(#name)}

// ---- methods -------------------------------------------------------------------------------
// The quaternion of roll, pitch and yaw (radians): yaw about z, then pitch
// about y, then roll about x; not normalised.
PyObject* set_orientation_from_euler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"roll", "pitch", "yaw"};
    static const ArgSpec sig("Imu.set_orientation_from_euler()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The object is taken for writing before the three angles are converted. A failed conversion
    // returns with the quaternion untouched, since q is written only after the loop.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    double angle[3];
    for (int i = 0; i < 3; ++i) {
        if (!arg(a[i], f64(), &angle[i], names[i])) return nullptr;
    }
    // Half angles. Example: roll = pitch = 0 and yaw = pi/2 give y = pi/4 and sy = cy = 0.7071, so
    // q = (0, 0, 0.7071, 0.7071), a quarter turn about z.
    double r = angle[0] * 0.5, p = angle[1] * 0.5, y = angle[2] * 0.5;
    double sr = std::sin(r), cr = std::cos(r);
    double sp = std::sin(p), cp = std::cos(p);
    double sy = std::sin(y), cy = std::cos(y);
    double* q = value_of<Imu>(self).orientation;
    // With all three angles zero, every sine is 0 and every cosine 1, so q becomes (0, 0, 0, 1),
    // the identity.
    q[0] = sr * cp * cy - cr * sp * sy;
    q[1] = cr * sp * cy + sr * cp * sy;
    q[2] = cr * cp * sy - sr * sp * cy;
    q[3] = cr * cp * cy + sr * sp * sy;
    Py_RETURN_NONE;
}

// The default covariance starts with -1.0, which gives False. Setting the quaternion alone never
// changes the answer, because set_orientation_from_euler leaves the covariance as it is.
PyObject* has_orientation(const Imu& m) { return bool_result(m.orientation_covariance[0] >= 0.0); }

PyObject* is_valid(const Imu& m) {
    bool finite = true;
    // Any NaN or infinity in the three arrays gives False. Covariances and the time stamp are not
    // checked.
    for (double v : m.orientation) finite = finite && std::isfinite(v);
    for (double v : m.angular_velocity) finite = finite && std::isfinite(v);
    for (double v : m.linear_acceleration) finite = finite && std::isfinite(v);
    return bool_result(finite);
}

PyObject* angular_velocity_vec(const Imu& m) {
    // Builds a Vector3 from the three stored components in x, y, z order.
    return wrap(PyVector3, msg::Vector3{m.angular_velocity[0], m.angular_velocity[1], m.angular_velocity[2]});
}

PyObject* linear_acceleration_vec(const Imu& m) {
    return wrap(PyVector3,
                msg::Vector3{m.linear_acceleration[0], m.linear_acceleration[1], m.linear_acceleration[2]});
}

PyObject* orientation_quat(const Imu& m) {
    return wrap(PyQuaternion, msg::Quaternion{m.orientation[0], m.orientation[1], m.orientation[2], m.orientation[3]});
}

// Imu::create with its time stamp replaced by the argument's default.
const Imu kDefaults = [] {
    // Zeroing the stamp makes a constructed Imu carry timestamp_ns = 0 unless one is passed, as
    // the constructor's signature documents.
    Imu m = Imu::create();
    m.timestamp_ns = 0;
    return m;
}();

// Positional order of the constructor: the six readings, then timestamp_ns. The quaternion and
// covariances are not constructor arguments and keep the kDefaults values.
const Param kParams[] = {
    {"accel_x", f64(), accel(0)}, {"accel_y", f64(), accel(1)}, {"accel_z", f64(), accel(2)},
    {"gyro_x", f64(), gyro(0)},   {"gyro_y", f64(), gyro(1)},   {"gyro_z", f64(), gyro(2)},
    {"timestamp_ns", u64(), offsetof(Imu, timestamp_ns)},
};

// The quaternion components are plain attributes here. Writing one of them leaves
// orientation_covariance, and so has_orientation(), as it was.
const Field kFields[] = {
    {"accel_x", f64(), accel(0), Access::ReadWrite, "v", "Linear acceleration x (m/s^2)"},
    {"accel_y", f64(), accel(1), Access::ReadWrite, "v", "Linear acceleration y (m/s^2)"},
    {"accel_z", f64(), accel(2), Access::ReadWrite, "v", "Linear acceleration z (m/s^2)"},
    {"gyro_x", f64(), gyro(0), Access::ReadWrite, "v", "Angular velocity x (rad/s)"},
    {"gyro_y", f64(), gyro(1), Access::ReadWrite, "v", "Angular velocity y (rad/s)"},
    {"gyro_z", f64(), gyro(2), Access::ReadWrite, "v", "Angular velocity z (rad/s)"},
    {"qx", f64(), quat(0), Access::ReadWrite, "v", "Orientation quaternion x"},
    {"qy", f64(), quat(1), Access::ReadWrite, "v", "Orientation quaternion y"},
    {"qz", f64(), quat(2), Access::ReadWrite, "v", "Orientation quaternion z"},
    {"qw", f64(), quat(3), Access::ReadWrite, "v", "Orientation quaternion w"},
    {"timestamp_ns", u64(), offsetof(Imu, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The orientation covariance doubles as the presence flag that has_orientation reads from its
// first element.
const PyGetSetDef kGetSet[] = {
    TAVIK_COVARIANCE(orientation_covariance, "Orientation covariance, 3x3 row-major (first element < 0: none)"),
    TAVIK_COVARIANCE(angular_velocity_covariance, "Angular velocity covariance, 3x3 row-major"),
    TAVIK_COVARIANCE(linear_acceleration_covariance, "Linear acceleration covariance, 3x3 row-major"),
};

// One entry per placeholder of repr_template, in order: three accelerations, three rates, then the
// stamp. The orientation is not shown.
const ReprArg kRepr[] = {
    {accel(0), f64()}, {accel(1), f64()}, {accel(2), f64()},
    {gyro(0), f64()},  {gyro(1), f64()},  {gyro(2), f64()},
    {offsetof(Imu, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    method("set_orientation_from_euler", set_orientation_from_euler,
           "set_orientation_from_euler($self, roll, pitch, yaw)\n--\n\n"
           "Set the orientation from roll, pitch and yaw in radians."),
    method("has_orientation", reader<"Imu.has_orientation()", Imu, has_orientation>,
           "has_orientation($self)\n--\n\nTrue when an orientation estimate is present."),
    method("is_valid", reader<"Imu.is_valid()", Imu, is_valid>,
           "is_valid($self)\n--\n\nTrue when orientation, angular velocity and linear acceleration are finite."),
    method("angular_velocity_vec", reader<"Imu.angular_velocity_vec()", Imu, angular_velocity_vec>,
           "angular_velocity_vec($self)\n--\n\nThe angular velocity as a Vector3."),
    method("linear_acceleration_vec", reader<"Imu.linear_acceleration_vec()", Imu, linear_acceleration_vec>,
           "linear_acceleration_vec($self)\n--\n\nThe linear acceleration as a Vector3."),
    method("orientation_quat", reader<"Imu.orientation_quat()", Imu, orientation_quat>,
           "orientation_quat($self)\n--\n\nThe orientation as a Quaternion."),
};

}  // namespace

const MsgClass PyImu{
    .record = record_info<Imu>(),
    .doc = "Imu(accel_x, accel_y, accel_z, gyro_x, gyro_y, gyro_z, timestamp_ns=0)\n--\n\n"
           "IMU (Inertial Measurement Unit) sensor message\n\n"
           "The orientation starts as the identity with its covariance all -1.0 (no\n"
           "orientation estimate); set_orientation_from_euler() replaces the quaternion.\n\n"
           "Example:\n"
           "    imu = Imu(0.0, 0.0, 9.81, 0.0, 0.0, 0.1)",
    .topic_name = "imu",
    .defaults = &kDefaults,
    .params = kParams,
    .required = 6,
    .fields = kFields,
    .repr_template = "Imu(accel=[{:.3}, {:.3}, {:.3}], gyro=[{:.3}, {:.3}, {:.3}], timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
