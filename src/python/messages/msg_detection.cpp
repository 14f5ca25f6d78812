// Detection: one object found by a 2D detector, with its box, confidence,
// class and instance. The class name reads as "" when its bytes are not valid
// UTF-8 (for instance a name cut inside a character). An id out of range is
// refused as "out of range integral type conversion attempted".
#include "messages/detection.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BoundingBox2D;
using msg::Detection;

// Turns an offset inside BoundingBox2D into an offset inside Detection by adding where bbox sits,
// so the tables below can address the box's members as flat fields of the record;
// box(offsetof(BoundingBox2D, y)) is offsetof(Detection, bbox) plus y's offset within the box.
constexpr std::size_t box(std::size_t field) { return offsetof(Detection, bbox) + field; }

// The test is inclusive: with threshold 0.5, a confidence of exactly 0.5 passes. A NaN confidence
// or NaN threshold fails, since any comparison with NaN is false.
bool confident(const Detection& v, float threshold) { return v.confidence >= threshold; }

const Detection kDefaults{};

// This order is the constructor's positional order, matching the doc string: class_name,
// confidence, the four box values, then the two ids. Reordering entries changes what a positional
// call means, as in the doc's example Detection("person", 0.92, 10, 20, 50, 120, class_id=1).
const Param kParams[] = {
    {"class_name", strict_text<32>(), offsetof(Detection, class_name)},
    {"confidence", f32(), offsetof(Detection, confidence)},
    {"x", f32(), box(offsetof(BoundingBox2D, x))},
    {"y", f32(), box(offsetof(BoundingBox2D, y))},
    {"width", f32(), box(offsetof(BoundingBox2D, width))},
    {"height", f32(), box(offsetof(BoundingBox2D, height))},
    {"class_id", u32(), offsetof(Detection, class_id)},
    {"instance_id", u32(), offsetof(Detection, instance_id)},
};

// The constructor takes the box as four flat values, while attribute access exposes it as one
// nested bbox object, which the note says is a copy that must be reassigned as a whole.
const Field kFields[] = {
    {"bbox", nested(PyBoundingBox2DMsg), offsetof(Detection, bbox), Access::ReadWrite, "bbox",
     "The box (a copy; assign to change)"},
    {"confidence", f32(), offsetof(Detection, confidence), Access::ReadWrite, "v", "Detection score"},
    {"class_id", u32(), offsetof(Detection, class_id), Access::ReadWrite, "v", "Numeric class"},
    {"class_name", strict_text<32>(), offsetof(Detection, class_name), Access::ReadWrite, "name",
     "Class name (at most 31 bytes)"},
    {"instance_id", u32(), offsetof(Detection, instance_id), Access::ReadWrite, "v", "Instance number"},
};

// There is one entry per placeholder of repr_template, in the same order. Confidence gets the ".2"
// spec there and the four box values print with no spec, so adding or removing an entry must be
// matched in the template.
const ReprArg kRepr[] = {
    {offsetof(Detection, class_name), strict_text<32>()},
    {offsetof(Detection, confidence), f32()},
    {box(offsetof(BoundingBox2D, x)), f32()},
    {box(offsetof(BoundingBox2D, y)), f32()},
    {box(offsetof(BoundingBox2D, width)), f32()},
    {box(offsetof(BoundingBox2D, height)), f32()},
};

// with_class_id pairs copy_with with the class_id member and the u32 conversion. Per its doc it
// returns a new Detection, and an out-of-range id is refused through that conversion.
const PyMethodDef kMethods[] = {
    method("is_confident", threshold_test<"Detection.is_confident()", Detection, confident>,
           "is_confident($self, threshold)\n--\n\nWhether the confidence is at least the threshold."),
    method("with_class_id",
           copy_with<"Detection.with_class_id()", "class_id", Detection, PyDetectionMsg, &Detection::class_id, u32>,
           "with_class_id($self, class_id)\n--\n\nSet the class ID. Returns a new Detection."),
};

}  // namespace

const MsgClass PyDetectionMsg{
    .record = record_info<Detection>(),
    .doc = "Detection(class_name=\"\", confidence=0.0, x=0.0, y=0.0, width=0.0, height=0.0, class_id=0, "
           "instance_id=0)\n--\n\n"
           "2D object detection result\n\n"
           "Example:\n"
           "    det = Detection(\"person\", 0.92, 10, 20, 50, 120, class_id=1)",
    .topic_name = "detection",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Detection('{}', conf={:.2}, bbox=({}, {}, {}, {}))",
    .repr_args = kRepr,
    .methods = kMethods,
    .int_range = IntRange::Conversion,
};

}  // namespace tavik::py
