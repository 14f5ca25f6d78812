// CameraInfo: the calibration of one pinhole camera. The focal lengths and the
// principal point live in the camera matrix K only; the matrices are fixed
// once built.
#include <algorithm>
#include <cstring>

#include "messages/stamp.hpp"
#include "messages/vision.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::CameraInfo;

// Byte offset of element i of K, stored row-major 3x3, so row r and column c is i = 3r + c: fx is
// 0, fy is 4 (row 1, column 1), cx is 2 (row 0, column 2) and cy is 5 (row 1, column 2).
constexpr std::size_t k_element(int i) { return offsetof(CameraInfo, camera_matrix) + sizeof(double) * i; }

// K = [fx, 0, cx, 0, fy, cy, 0, 0, 1] is filled by the arguments; P repeats it
// with a zero fourth column; the value is stamped now.
int finish(void* record, std::uint64_t) {
    // The parameters have already written fx, fy, cx and cy into K; create rebuilds the whole
    // record from them and the size, so every other value in it is replaced, time stamp included.
    // The second argument is unused.
    auto& c = *static_cast<CameraInfo*>(record);
    c = CameraInfo::create(c.width, c.height, c.camera_matrix[0], c.camera_matrix[4], c.camera_matrix[2],
                           c.camera_matrix[5]);
    return 0;
}

// Reads K directly, so it follows whatever the record holds, including a received one.
PyObject* focal_lengths(const CameraInfo& c) { return Py_BuildValue("(dd)", c.camera_matrix[0], c.camera_matrix[4]); }

PyObject* principal_point(const CameraInfo& c) {
    return Py_BuildValue("(dd)", c.camera_matrix[2], c.camera_matrix[5]);
}

// A copy with the model's first min(n, 15) bytes and a NUL after them; the
// bytes after that NUL keep what the copied field held.
PyObject* with_distortion_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"model"};
    static const ArgSpec sig("CameraInfo.with_distortion_model()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The shared borrow is taken before the model is converted and is held until the copy is made,
    // so the copied record cannot change while it is read.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::string_view model;
    if (!arg_utf8(a[0], &model, "model")) return nullptr;
    CameraInfo copy = value_of<CameraInfo>(self);
    // The field holds 15 bytes and a NUL: a 20-byte name keeps its first 15 bytes, with the NUL at
    // index 15, and an empty name puts the NUL at index 0.
    std::size_t n = std::min<std::size_t>(model.size(), sizeof copy.distortion_model - 1);
    std::memcpy(copy.distortion_model, model.data(), n);
    copy.distortion_model[n] = 0;
    // self is left unchanged; only the new object gets the edited copy.
    return wrap(PyCameraInfo, copy);
}

// This time stamp of 0 does not survive construction, because finish rebuilds and stamps the
// value.
const CameraInfo kDefaults = [] {
    CameraInfo c = CameraInfo::create(0, 0, 0.0, 0.0, 0.0, 0.0);
    c.timestamp_ns = 0;
    return c;
}();

// fx, fy, cx and cy have no field of their own; each parameter writes its slot of K, which finish
// then reads.
const Param kParams[] = {
    {"width", u32(), offsetof(CameraInfo, width)},
    {"height", u32(), offsetof(CameraInfo, height)},
    {"fx", f64(), k_element(0)},
    {"fy", f64(), k_element(4)},
    {"cx", f64(), k_element(2)},
    {"cy", f64(), k_element(5)},
};

// The four matrices are read-only arrays of 9, 8, 9 and 12 doubles; width and height stay
// writable, but writing them later does not rebuild K or P.
const Field kFields[] = {
    {"width", u32(), offsetof(CameraInfo, width), Access::ReadWrite, "v", "Image width (pixels)"},
    {"height", u32(), offsetof(CameraInfo, height), Access::ReadWrite, "v", "Image height (pixels)"},
    {"camera_matrix", array(Kind::F64, 9), offsetof(CameraInfo, camera_matrix), Access::ReadOnly, "v",
     "Intrinsic matrix K, 3x3 row-major"},
    {"distortion_coefficients", array(Kind::F64, 8), offsetof(CameraInfo, distortion_coefficients),
     Access::ReadOnly, "v", "Distortion coefficients"},
    {"rectification_matrix", array(Kind::F64, 9), offsetof(CameraInfo, rectification_matrix), Access::ReadOnly, "v",
     "Rectification matrix R, 3x3 row-major"},
    {"projection_matrix", array(Kind::F64, 12), offsetof(CameraInfo, projection_matrix), Access::ReadOnly, "v",
     "Projection matrix P, 3x4 row-major"},
    {"timestamp_ns", u64(), offsetof(CameraInfo, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Fills the four placeholders with width, height, fx and fy, printed for example as 640x480,
// f=500.0/500.0.
const ReprArg kRepr[] = {
    {offsetof(CameraInfo, width), u32()},
    {offsetof(CameraInfo, height), u32()},
    {k_element(0), f64()},
    {k_element(4), f64()},
};

const PyMethodDef kMethods[] = {
    method("focal_lengths", reader<"CameraInfo.focal_lengths()", CameraInfo, focal_lengths>,
           "focal_lengths($self)\n--\n\nThe focal lengths (fx, fy) in pixels."),
    method("principal_point", reader<"CameraInfo.principal_point()", CameraInfo, principal_point>,
           "principal_point($self)\n--\n\nThe principal point (cx, cy) in pixels."),
    method("with_distortion_model", with_distortion_model,
           "with_distortion_model($self, model)\n--\n\n"
           "A copy with the distortion model name (at most 15 bytes) replaced."),
};

}  // namespace

const MsgClass PyCameraInfo{
    .record = record_info<CameraInfo>(),
    .doc = "CameraInfo(width=0, height=0, fx=0.0, fy=0.0, cx=0.0, cy=0.0)\n--\n\n",
    .topic_name = "camera_info",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "CameraInfo({}x{}, f={:.1}/{:.1})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
