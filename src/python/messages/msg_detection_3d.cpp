// Detection3D: one object found by a 3D detector, with its oriented box,
// confidence, class, instance and velocity. The class name reads as "" when
// its bytes are not valid UTF-8. An id out of range is refused as "out of
// range integral type conversion attempted".
#include "messages/detection.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BoundingBox3D;
using msg::Detection3D;

// This is the same offset translation as for the 2D detection: the offset of a BoundingBox3D
// member plus where bbox sits inside Detection3D.
constexpr std::size_t box(std::size_t field) { return offsetof(Detection3D, bbox) + field; }

// Builds a new Detection3D from self with the three velocity components replaced. All three
// arguments are required.
PyObject* with_velocity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"vx", "vy", "vz"};
    static const ArgSpec sig("Detection3D.with_velocity()", names, 3);
    PyObject* a[3];
    // The arguments are matched before any borrow is taken, so a call with the wrong arguments
    // never touches self.
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The shared borrow is held while the record is copied out. If it cannot be had, the call
    // returns null.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Conversions write into this copy, not into self. A failure partway through, as in
    // with_velocity(1.0, "x", 0.0) failing at vy after vx was written, therefore leaves self
    // unchanged.
    Detection3D copy = value_of<Detection3D>(self);
    // The conversions short-circuit in order vx, vy, vz, and the first failure stops the rest and
    // returns null.
    if (!arg(a[0], f32(), &copy.velocity_x, "vx") || !arg(a[1], f32(), &copy.velocity_y, "vy") ||
        !arg(a[2], f32(), &copy.velocity_z, "vz")) {
        return nullptr;
    }
    return wrap(PyDetection3D, copy);
}

const Detection3D kDefaults{};

// The constructor takes only the class name, the confidence and the seven box values. class_id,
// instance_id and the velocity are not parameters, so they start from kDefaults and change only
// through fields or with_velocity.
const Param kParams[] = {
    {"class_name", strict_text<32>(), offsetof(Detection3D, class_name)},
    {"confidence", f32(), offsetof(Detection3D, confidence)},
    {"cx", f32(), box(offsetof(BoundingBox3D, cx))},
    {"cy", f32(), box(offsetof(BoundingBox3D, cy))},
    {"cz", f32(), box(offsetof(BoundingBox3D, cz))},
    {"length", f32(), box(offsetof(BoundingBox3D, length))},
    {"width", f32(), box(offsetof(BoundingBox3D, width))},
    {"height", f32(), box(offsetof(BoundingBox3D, height))},
    {"yaw", f32(), box(offsetof(BoundingBox3D, yaw))},
};

// Every field here is read-write, including the three velocity components that with_velocity also
// sets.
const Field kFields[] = {
    {"bbox", nested(PyBoundingBox3D), offsetof(Detection3D, bbox), Access::ReadWrite, "bbox",
     "The box (a copy; assign to change)"},
    {"confidence", f32(), offsetof(Detection3D, confidence), Access::ReadWrite, "v", "Detection score"},
    {"class_id", u32(), offsetof(Detection3D, class_id), Access::ReadWrite, "v", "Numeric class"},
    {"class_name", strict_text<32>(), offsetof(Detection3D, class_name), Access::ReadWrite, "name",
     "Class name (at most 31 bytes)"},
    {"velocity_x", f32(), offsetof(Detection3D, velocity_x), Access::ReadWrite, "v", "Velocity x"},
    {"velocity_y", f32(), offsetof(Detection3D, velocity_y), Access::ReadWrite, "v", "Velocity y"},
    {"velocity_z", f32(), offsetof(Detection3D, velocity_z), Access::ReadWrite, "v", "Velocity z"},
    {"instance_id", u32(), offsetof(Detection3D, instance_id), Access::ReadWrite, "v", "Instance number"},
};

// Only the box centre goes into the repr, each value with ".2" as the template requires. Length,
// width, height and yaw are left out.
const ReprArg kRepr[] = {
    {offsetof(Detection3D, class_name), strict_text<32>()},
    {offsetof(Detection3D, confidence), f32()},
    {box(offsetof(BoundingBox3D, cx)), f32()},
    {box(offsetof(BoundingBox3D, cy)), f32()},
    {box(offsetof(BoundingBox3D, cz)), f32()},
};

const PyMethodDef kMethods[] = {
    method("with_velocity", with_velocity,
           "with_velocity($self, vx, vy, vz)\n--\n\nSet velocity components. Returns a new Detection3D."),
};

}  // namespace

// The doc's signature lists the same nine parameters as kParams, in the same order.
const MsgClass PyDetection3D{
    .record = record_info<Detection3D>(),
    .doc = "Detection3D(class_name=\"\", confidence=0.0, cx=0.0, cy=0.0, cz=0.0, length=0.0, width=0.0, "
           "height=0.0, yaw=0.0)\n--\n\n"
           "3D object detection result",
    .topic_name = "detection3d",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Detection3D('{}', conf={:.2}, pos=({:.2}, {:.2}, {:.2}))",
    .repr_args = kRepr,
    .methods = kMethods,
    .int_range = IntRange::Conversion,
};

}  // namespace tavik::py
