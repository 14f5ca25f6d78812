// BoundingBox2D: an axis-aligned image box given by its corner with the
// smallest coordinates and its size. Arithmetic is single precision, one
// rounding per operation.
#include "messages/detection.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/box2d.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BoundingBox2D;

using namespace box2d;

// Builds the box from its centre and size through from_center_args: cx 5, cy 5, width 10, height 4
// give x 0, y 3, width 10, height 4.
PyObject* from_center(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundingBox2D box;
    if (!from_center_args(args, nargs, kwnames, &box)) return nullptr;
    return wrap(PyBoundingBox2DMsg, box);
}

// All four fields are zero, the value of any parameter not passed.
const BoundingBox2D kDefaults{};

const Param kParams[] = {
    {"x", f32(), offsetof(BoundingBox2D, x)},
    {"y", f32(), offsetof(BoundingBox2D, y)},
    {"width", f32(), offsetof(BoundingBox2D, width)},
    {"height", f32(), offsetof(BoundingBox2D, height)},
};

const Field kFields[] = {
    {"x", f32(), offsetof(BoundingBox2D, x), Access::ReadWrite, "v", "Left edge"},
    {"y", f32(), offsetof(BoundingBox2D, y), Access::ReadWrite, "v", "Top edge"},
    {"width", f32(), offsetof(BoundingBox2D, width), Access::ReadWrite, "v", "Width"},
    {"height", f32(), offsetof(BoundingBox2D, height), Access::ReadWrite, "v", "Height"},
};

// Read-only and computed from the fields in float on each access: x 2 with width 5 gives center_x
// 4.5.
const PyGetSetDef kGetSet[] = {
    {"center_x", computed<BoundingBox2D, center_x>, nullptr, "x + width / 2", nullptr},
    {"center_y", computed<BoundingBox2D, center_y>, nullptr, "y + height / 2", nullptr},
    {"area", computed<BoundingBox2D, area>, nullptr, "width * height", nullptr},
};

// Feeds the four placeholders in x, y, w, h order, each printed with one decimal.
const ReprArg kRepr[] = {
    {offsetof(BoundingBox2D, x), f32()},
    {offsetof(BoundingBox2D, y), f32()},
    {offsetof(BoundingBox2D, width), f32()},
    {offsetof(BoundingBox2D, height), f32()},
};

// iou accepts only another object of this class; as_xyxy turns (2, 3, 4, 5) into (2, 3, 6, 8),
// with right and bottom summed in float.
const PyMethodDef kMethods[] = {
    static_method("from_center", from_center,
                  "from_center(cx, cy, width, height)\n--\n\nA box of the given size centred on (cx, cy)."),
    method("iou", with_other<"BoundingBox2D.iou()", BoundingBox2D, PyBoundingBox2DMsg, iou>,
           "iou($self, other)\n--\n\nIntersection over union with another box (0.0 to 1.0)."),
    method("as_tuple", reader<"BoundingBox2D.as_tuple()", BoundingBox2D, as_tuple>,
           "as_tuple($self)\n--\n\n(x, y, width, height)"),
    method("as_xyxy", reader<"BoundingBox2D.as_xyxy()", BoundingBox2D, as_xyxy>,
           "as_xyxy($self)\n--\n\n(x, y, x + width, y + height)"),
};

}  // namespace

// The doc example works out as an overlap of 5 by 5, which is 25, over a union of 100 + 100 - 25,
// which is 175.
const MsgClass PyBoundingBox2DMsg{
    .record = record_info<BoundingBox2D>(),
    .doc = "BoundingBox2D(x=0.0, y=0.0, width=0.0, height=0.0)\n--\n\n"
           "2D bounding box for object detection\n\n"
           "(x, y) is the corner with the smallest coordinates.\n\n"
           "Example:\n"
           "    BoundingBox2D(0, 0, 10, 10).iou(BoundingBox2D(5, 5, 10, 10))  # 0.142857...",
    .topic_name = "bbox2d",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "BoundingBox2D(x={:.1}, y={:.1}, w={:.1}, h={:.1})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
