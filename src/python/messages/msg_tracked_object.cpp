// TrackedObject: one track of a multi-object tracker, with the per-frame
// update operations. Only the class name can be set directly; everything else
// changes through update(), mark_missed(), confirm() and delete(). Counters
// wrap modulo 2^32; float arithmetic is single precision, one rounding per
// operation.
#include <cmath>

#include "messages/tracking.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BoundingBox2D;
using msg::TrackedObject;

// Gives the offset of a BoundingBox2D member inside TrackedObject's bbox. This lets the
// constructor parameters x, y, width and height write straight into the nested box:
// box(offsetof(BoundingBox2D, y)) is bbox's offset plus y's offset within the box.
constexpr std::size_t box(std::size_t field) { return offsetof(TrackedObject, bbox) + field; }

PyObject* speed(const TrackedObject& t) {
    // The sum is formed and rooted in float and only then widened to double. A velocity of (3, 4)
    // gives 5.0.
    return PyFloat_FromDouble(std::sqrt(t.velocity_x * t.velocity_x + t.velocity_y * t.velocity_y));
}
// The arguments are y first, then x. A velocity of (0, 1) gives pi/2, about 1.5708, and (-1, 0)
// gives pi.
PyObject* heading(const TrackedObject& t) { return PyFloat_FromDouble(std::atan2(t.velocity_y, t.velocity_x)); }
PyObject* velocity(const TrackedObject& t) {
    // Each float is widened explicitly because the "d" format reads a double from the variadic
    // arguments.
    return Py_BuildValue("(dd)", double{t.velocity_x}, double{t.velocity_y});
}

PyObject* is_tentative(const TrackedObject& t) { return bool_result(t.state == TrackedObject::kTentative); }
PyObject* is_confirmed(const TrackedObject& t) { return bool_result(t.state == TrackedObject::kConfirmed); }
PyObject* is_deleted(const TrackedObject& t) { return bool_result(t.state == TrackedObject::kDeleted); }

// There is no check of the current state: a deleted track can be confirmed again, and a confirmed
// one can be deleted.
void confirm(TrackedObject& t) { t.state = TrackedObject::kConfirmed; }
void remove(TrackedObject& t) { t.state = TrackedObject::kDeleted; }

// No detection this frame: predict from the stored box and the velocity.
void mark_missed(TrackedObject& t) {
    // The prediction starts from bbox, not from the previous predicted_bbox, so misses do not
    // accumulate. After three misses the prediction is still bbox plus one velocity step. bbox,
    // velocity and hits stay unchanged.
    t.time_since_update += 1;
    t.age += 1;
    t.predicted_bbox = {t.bbox.x + t.velocity_x, t.bbox.y + t.velocity_y, t.bbox.width, t.bbox.height};
}

// A detection associated this frame: the velocity is the displacement of the
// box centre since the last update.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"bbox", "confidence"};
    static const ArgSpec sig("TrackedObject.update()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // An exclusive borrow is taken because the record is written below; it is taken before the box
    // is converted.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    BoundingBox2D next;
    float confidence = 0.0f;
    if (!arg_record(a[0], PyBoundingBox2DMsg, &next, "bbox") || !arg(a[1], f32(), &confidence, "confidence")) {
        return nullptr;
    }
    TrackedObject& t = value_of<TrackedObject>(self);
    // For example, an old box with x 10 and width 4 has centre 12; a new box with x 13 and width 6
    // has centre 16, so velocity_x becomes 4. A change of size alone also moves the centre and so
    // shows up as velocity.
    float old_cx = t.bbox.x + t.bbox.width * 0.5f;
    float old_cy = t.bbox.y + t.bbox.height * 0.5f;
    float new_cx = next.x + next.width * 0.5f;
    float new_cy = next.y + next.height * 0.5f;
    t.velocity_x = new_cx - old_cx;
    t.velocity_y = new_cy - old_cy;
    // The box is replaced only after both centres are taken; swapping the order would make the
    // velocity zero every time.
    t.bbox = next;
    t.confidence = confidence;
    t.age += 1;
    t.hits += 1;
    // predicted_bbox is left as it was, from finish or the last mark_missed.
    t.time_since_update = 0;
    Py_RETURN_NONE;
}

// A new track predicts its own box.
int finish(void* record, std::uint64_t) {
    // The second parameter is ignored. This runs on the constructed record, so before any
    // mark_missed the predicted box equals the box passed in.
    auto& t = *static_cast<TrackedObject*>(record);
    t.predicted_bbox = t.bbox;
    return 0;
}

const TrackedObject kDefaults = [] {
    TrackedObject t{};
    // The track starts with one hit for the detection that created it. state stays 0, which the
    // state field's doc lists as tentative.
    t.hits = 1;
    return t;
}();

// Only these seven can be passed in; velocity, age, counters and state start from kDefaults.
const Param kParams[] = {
    {"track_id", u64(), offsetof(TrackedObject, track_id)},
    {"x", f32(), box(offsetof(BoundingBox2D, x))},
    {"y", f32(), box(offsetof(BoundingBox2D, y))},
    {"width", f32(), box(offsetof(BoundingBox2D, width))},
    {"height", f32(), box(offsetof(BoundingBox2D, height))},
    {"class_id", u32(), offsetof(TrackedObject, class_id)},
    {"confidence", f32(), offsetof(TrackedObject, confidence)},
};

// Builds a read-only Field whose Python name is the member's own name.
#define TAVIK_READ_ONLY(name, conv, doc) {#name, conv, offsetof(TrackedObject, name), Access::ReadOnly, "v", doc}

// class_name is the only writable entry. It uses the same strict_text<16> conversion as the repr,
// so the printed name matches the property.
const Field kFields[] = {
    TAVIK_READ_ONLY(bbox, nested(PyBoundingBox2DMsg), "Current box (a copy)"),
    TAVIK_READ_ONLY(predicted_bbox, nested(PyBoundingBox2DMsg), "Predicted box (a copy)"),
    TAVIK_READ_ONLY(track_id, u64(), "Track identity"),
    TAVIK_READ_ONLY(confidence, f32(), "Confidence of the last association"),
    TAVIK_READ_ONLY(class_id, u32(), "Numeric class"),
    {"class_name", strict_text<16>(), offsetof(TrackedObject, class_name), Access::ReadWrite, "name",
     "Class name (at most 15 bytes)"},
    TAVIK_READ_ONLY(velocity_x, f32(), "Centre displacement per update, x"),
    TAVIK_READ_ONLY(velocity_y, f32(), "Centre displacement per update, y"),
    TAVIK_READ_ONLY(accel_x, f32(), "Acceleration x"),
    TAVIK_READ_ONLY(accel_y, f32(), "Acceleration y"),
    TAVIK_READ_ONLY(age, u32(), "Updates since the track was created"),
    TAVIK_READ_ONLY(hits, u32(), "Matched updates"),
    TAVIK_READ_ONLY(time_since_update, u32(), "Updates since the last match"),
    TAVIK_READ_ONLY(state, u32(), "0 tentative, 1 confirmed, 2 deleted"),
};

#undef TAVIK_READ_ONLY

// The setter is null, so velocity is read-only like its two components.
const PyGetSetDef kGetSet[] = {
    {"velocity", computed<TrackedObject, velocity>, nullptr, "(velocity_x, velocity_y)", nullptr},
};

// The four entries fill the repr template in order; confidence is printed with two significant
// digits ({:.2}).
const ReprArg kRepr[] = {
    {offsetof(TrackedObject, track_id), u64()},
    {offsetof(TrackedObject, class_name), strict_text<16>()},
    {offsetof(TrackedObject, confidence), f32()},
    {offsetof(TrackedObject, age), u32()},
};

// reader wraps functions that take a const TrackedObject&, and writer wraps those that take a
// mutable one. update is written by hand because it also takes arguments. The Python name "delete"
// maps to remove.
const PyMethodDef kMethods[] = {
    method("speed", reader<"TrackedObject.speed()", TrackedObject, speed>,
           "speed($self)\n--\n\nLength of the velocity."),
    method("heading", reader<"TrackedObject.heading()", TrackedObject, heading>,
           "heading($self)\n--\n\nDirection of the velocity in radians (-pi to pi)."),
    method("is_tentative", reader<"TrackedObject.is_tentative()", TrackedObject, is_tentative>,
           "is_tentative($self)\n--\n\n"),
    method("is_confirmed", reader<"TrackedObject.is_confirmed()", TrackedObject, is_confirmed>,
           "is_confirmed($self)\n--\n\n"),
    method("is_deleted", reader<"TrackedObject.is_deleted()", TrackedObject, is_deleted>,
           "is_deleted($self)\n--\n\n"),
    method("confirm", writer<"TrackedObject.confirm()", TrackedObject, confirm>,
           "confirm($self)\n--\n\nMark the track confirmed."),
    method("delete", writer<"TrackedObject.delete()", TrackedObject, remove>,
           "delete($self)\n--\n\nMark the track deleted."),
    method("mark_missed", writer<"TrackedObject.mark_missed()", TrackedObject, mark_missed>,
           "mark_missed($self)\n--\n\nRecord a frame without a detection and predict the next box."),
    method("update", update,
           "update($self, bbox, confidence)\n--\n\nAssociate a detection: new box, confidence and velocity."),
};

}  // namespace

const MsgClass PyTrackedObjectMsg{
    .record = record_info<TrackedObject>(),
    .doc = "TrackedObject(track_id=0, x=0.0, y=0.0, width=0.0, height=0.0, class_id=0, confidence=0.0)\n--\n\n"
           "Tracked object with ID, velocity, and state\n\n"
           "A new track is tentative with one hit; update() associates a detection,\n"
           "mark_missed() records a frame without one.",
    .topic_name = "tracked_object",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "TrackedObject(id={}, '{}', conf={:.2}, age={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
