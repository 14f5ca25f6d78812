// BoundingBox3D: an oriented 3D box (centre, size, roll/pitch/yaw). The
// reserved trailing field is zero in every box built here and never touched.
#include "messages/detection.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BoundingBox3D;

// Multiplies width by length first, then by height, rounding in float after each step; 2 by 3 by 4
// gives 24.
PyObject* volume(const BoundingBox3D& b) { return PyFloat_FromDouble((b.width * b.length) * b.height); }

// kAll and kOffsets run in parallel: entry i of one names the field whose offset is entry i of the
// other, so both must change together and in the same order.
const char* const kAll[] = {"cx", "cy", "cz", "length", "width", "height", "roll", "pitch", "yaw"};
constexpr std::size_t kOffsets[] = {
    offsetof(BoundingBox3D, cx),    offsetof(BoundingBox3D, cy),     offsetof(BoundingBox3D, cz),
    offsetof(BoundingBox3D, length), offsetof(BoundingBox3D, width), offsetof(BoundingBox3D, height),
    offsetof(BoundingBox3D, roll),  offsetof(BoundingBox3D, pitch),  offsetof(BoundingBox3D, yaw),
};

PyObject* with_rotation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("BoundingBox3D.with_rotation()", kAll, 9);
    PyObject* a[9];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Zero-initialized, which leaves the reserved field at zero.
    BoundingBox3D box{};
    for (int i = 0; i < 9; ++i) {
        // Each argument is converted straight into its field through the offset table; the first
        // one that fails returns with an error naming that argument, for example "yaw".
        if (!arg(a[i], f32(), reinterpret_cast<float*>(reinterpret_cast<char*>(&box) + kOffsets[i]), kAll[i])) {
            return nullptr;
        }
    }
    return wrap(PyBoundingBox3D, box);
}

const BoundingBox3D kDefaults{};

// roll and pitch are not constructor parameters, so they take the zeros of kDefaults and can be
// set only afterwards, through their fields or with with_rotation.
const Param kParams[] = {
    {"cx", f32(), offsetof(BoundingBox3D, cx)},
    {"cy", f32(), offsetof(BoundingBox3D, cy)},
    {"cz", f32(), offsetof(BoundingBox3D, cz)},
    {"length", f32(), offsetof(BoundingBox3D, length)},
    {"width", f32(), offsetof(BoundingBox3D, width)},
    {"height", f32(), offsetof(BoundingBox3D, height)},
    {"yaw", f32(), offsetof(BoundingBox3D, yaw)},
};

// All nine fields are writable, roll and pitch included.
const Field kFields[] = {
    {"cx", f32(), offsetof(BoundingBox3D, cx), Access::ReadWrite, "v", "Centre x"},
    {"cy", f32(), offsetof(BoundingBox3D, cy), Access::ReadWrite, "v", "Centre y"},
    {"cz", f32(), offsetof(BoundingBox3D, cz), Access::ReadWrite, "v", "Centre z"},
    {"length", f32(), offsetof(BoundingBox3D, length), Access::ReadWrite, "v", "Length"},
    {"width", f32(), offsetof(BoundingBox3D, width), Access::ReadWrite, "v", "Width"},
    {"height", f32(), offsetof(BoundingBox3D, height), Access::ReadWrite, "v", "Height"},
    {"roll", f32(), offsetof(BoundingBox3D, roll), Access::ReadWrite, "v", "Roll (radians)"},
    {"pitch", f32(), offsetof(BoundingBox3D, pitch), Access::ReadWrite, "v", "Pitch (radians)"},
    {"yaw", f32(), offsetof(BoundingBox3D, yaw), Access::ReadWrite, "v", "Yaw (radians)"},
};

const PyGetSetDef kGetSet[] = {
    {"volume", computed<BoundingBox3D, volume>, nullptr, "length * width * height", nullptr},
};

// Seven values for the seven placeholders of repr_template, in the same order; roll and pitch are
// not printed.
const ReprArg kRepr[] = {
    {offsetof(BoundingBox3D, cx), f32()},     {offsetof(BoundingBox3D, cy), f32()},
    {offsetof(BoundingBox3D, cz), f32()},     {offsetof(BoundingBox3D, length), f32()},
    {offsetof(BoundingBox3D, width), f32()},  {offsetof(BoundingBox3D, height), f32()},
    {offsetof(BoundingBox3D, yaw), f32()},
};

// The only factory that takes roll and pitch; it requires all nine values.
const PyMethodDef kMethods[] = {
    static_method("with_rotation", with_rotation,
                  "with_rotation(cx, cy, cz, length, width, height, roll, pitch, yaw)\n--\n\n"
                  "A box with all three angles given."),
};

}  // namespace

const MsgClass PyBoundingBox3D{
    .record = record_info<BoundingBox3D>(),
    .doc = "BoundingBox3D(cx=0.0, cy=0.0, cz=0.0, length=0.0, width=0.0, height=0.0, yaw=0.0)\n--\n\n"
           "3D bounding box for 3D object detection\n\n"
           "Roll and pitch start at 0.0; with_rotation() sets all three angles.",
    .topic_name = "bbox3d",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "BoundingBox3D(cx={:.2}, cy={:.2}, cz={:.2}, l={:.2}, w={:.2}, h={:.2}, yaw={:.2})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
