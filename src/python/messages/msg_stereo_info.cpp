// StereoInfo: a calibrated stereo pair with the conversion between disparity
// and depth, depth = baseline * fx / disparity in single precision (fx of the
// left camera).
#include <limits>

#include "messages/stamp.hpp"
#include "messages/vision.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::CameraInfo;
using msg::StereoInfo;

// baseline * fx / a in single precision; `at_zero` for arguments that are not
// positive once rounded to single precision.
float quotient(const StereoInfo& s, double a, float at_zero) {
    // The argument is narrowed to float before the test. A tiny positive value such as 1e-50
    // therefore rounds to 0 and gets at_zero instead of overflowing. A NaN fails the test and
    // divides through to NaN.
    float divisor = static_cast<float>(a);
    if (divisor <= 0.0f) return at_zero;
    // The product is formed in double and then narrowed. The same k serves both directions,
    // because depth * disparity = k. For example, baseline 0.12 and fx 600 give k = 72: a
    // disparity of 36 gives depth 2.0, and a depth of 2.0 gives disparity 36.
    float k = static_cast<float>(s.baseline * s.left_camera.camera_matrix[0]);
    return k / divisor;
}

// This is the common body of both conversions. Only the signature and the value for non-positive
// input differ.
PyObject* convert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig,
                  float at_zero) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    double v = 0.0;
    // The signature's single name is used to label a conversion error.
    if (!arg(a[0], f64(), &v, sig.names[0])) return nullptr;
    return PyFloat_FromDouble(quotient(value_of<StereoInfo>(self), v, at_zero));
}

PyObject* depth_from_disparity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"disparity"};
    static const ArgSpec sig("StereoInfo.depth_from_disparity()", names, 1);
    // A disparity of 0 or less maps to infinite depth.
    return convert(self, args, nargs, kwnames, sig, std::numeric_limits<float>::infinity());
}

PyObject* disparity_from_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"depth"};
    static const ArgSpec sig("StereoInfo.disparity_from_depth()", names, 1);
    // A depth of 0 or less maps to a disparity of 0.
    return convert(self, args, nargs, kwnames, sig, 0.0f);
}

// An omitted camera is CameraInfo(): zero focal lengths, stamped now.
int finish(void* record, std::uint64_t given) {
    // Bit 0 of given marks left_camera as passed, and bit 1 marks right_camera. This follows the
    // order of kParams.
    auto& s = *static_cast<StereoInfo*>(record);
    if (!(given & 1)) s.left_camera = CameraInfo::create(0, 0, 0.0, 0.0, 0.0, 0.0);
    if (!(given & 2)) s.right_camera = CameraInfo::create(0, 0, 0.0, 0.0, 0.0, 0.0);
    return 0;
}

// The scale defaults to 1.0; everything else is zero until finish fills in the cameras.
const StereoInfo kDefaults = [] {
    StereoInfo s{};
    s.depth_scale = 1.0;
    return s;
}();

const Param kParams[] = {
    {"left_camera", nested(PyCameraInfo), offsetof(StereoInfo, left_camera)},
    {"right_camera", nested(PyCameraInfo), offsetof(StereoInfo, right_camera)},
    {"baseline", f64(), offsetof(StereoInfo, baseline)},
    {"depth_scale", f64(), offsetof(StereoInfo, depth_scale)},
};

const Field kFields[] = {
    {"left_camera", nested(PyCameraInfo), offsetof(StereoInfo, left_camera), Access::ReadWrite, "v",
     "Calibration of the left camera (a copy; assign to change)"},
    {"right_camera", nested(PyCameraInfo), offsetof(StereoInfo, right_camera), Access::ReadWrite, "v",
     "Calibration of the right camera (a copy; assign to change)"},
    {"baseline", f64(), offsetof(StereoInfo, baseline), Access::ReadWrite, "v",
     "Distance between the cameras (metres)"},
    {"depth_scale", f64(), offsetof(StereoInfo, depth_scale), Access::ReadWrite, "v", "Depth scale factor"},
};

// The repr reports only the left camera's size, together with the baseline.
const ReprArg kRepr[] = {
    {offsetof(StereoInfo, left_camera) + offsetof(CameraInfo, width), u32()},
    {offsetof(StereoInfo, left_camera) + offsetof(CameraInfo, height), u32()},
    {offsetof(StereoInfo, baseline), f64()},
};

const PyMethodDef kMethods[] = {
    method("depth_from_disparity", depth_from_disparity,
           "depth_from_disparity($self, disparity)\n--\n\n"
           "Depth in metres for a disparity in pixels (infinity for a disparity of 0 or less)."),
    method("disparity_from_depth", disparity_from_depth,
           "disparity_from_depth($self, depth)\n--\n\n"
           "Disparity in pixels for a depth in metres (0.0 for a depth of 0 or less)."),
};

}  // namespace

// Binds layout, defaults, camera-filling finish, attributes, repr and the two conversions on the
// "stereo_info" topic.
const MsgClass PyStereoInfo{
    .record = record_info<StereoInfo>(),
    .doc = "StereoInfo(left_camera=..., right_camera=..., baseline=0.0, depth_scale=1.0)\n--\n\n",
    .topic_name = "stereo_info",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "StereoInfo({}x{}, baseline={:.3}m)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
