// TrackedObject of the perception submodule: a tracker's record of one
// object (latest box, class, confidence, velocity of the box centre, counters
// and a status the caller sets).
#include <cmath>

#include <fmt/format.h>

#include "python/tf/perception.hpp"

namespace tavik::py {
namespace {

// Track states; a new track starts tentative, and the state changes only through confirm() and
// delete().
enum : std::uint32_t { kTentative = 0, kConfirmed = 1, kDeleted = 2 };

struct Track {
    std::uint64_t track_id = 0;
    Box2D bbox;
    std::string class_name;
    float confidence = 0;
    std::uint32_t class_id = 0;
    // Shift of the box centre between the last two boxes passed to update(), in box units per
    // update; zero until the first update.
    float vx = 0, vy = 0;
    std::uint32_t age = 0;
    // Starts at 1 so that the detection the track was created from counts as a hit; each update()
    // adds one more.
    std::uint32_t hits = 1;
    // confirm() and delete() assign the state unconditionally, so any state can move to any other,
    // including a deleted track becoming confirmed.
    std::uint32_t state = kTentative;
};

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"track_id", "bbox", "class_name", "confidence", "class_id"};
    // The first four parameters are required, which is why only class_id is checked for absence
    // before conversion.
    static const ArgSpec sig("TrackedObject.__new__()", names, 4);
    PyObject* a[5];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    Track t;
    if (!arg(a[0], u64(), &t.track_id, "track_id")) return nullptr;
    if (!arg_value(a[1], kBoundingBox2D, &t.bbox, "bbox")) return nullptr;
    if (!arg_string(a[2], &t.class_name, "class_name")) return nullptr;
    if (!arg(a[3], f32(), &t.confidence, "confidence")) return nullptr;
    if (a[4] && !arg(a[4], u32(), &t.class_id, "class_id")) return nullptr;
    // A new track starts with age 0, zero velocity, hits 1 and the tentative state.
    return box(kTrackedObject, std::move(t));
}

PyObject* get_track_id(const Track& t) { return PyLong_FromUnsignedLongLong(t.track_id); }
PyObject* get_class_id(const Track& t) { return PyLong_FromUnsignedLong(t.class_id); }
PyObject* get_age(const Track& t) { return PyLong_FromUnsignedLong(t.age); }
PyObject* get_hits(const Track& t) { return PyLong_FromUnsignedLong(t.hits); }
PyObject* get_confidence(const Track& t) { return PyFloat_FromDouble(t.confidence); }
PyObject* get_class_name(const Track& t) { return utf8_str(t.class_name); }
PyObject* get_bbox(const Track& t) { return box(kBoundingBox2D, t.bbox); }
PyObject* get_velocity(const Track& t) { return Py_BuildValue("(dd)", double{t.vx}, double{t.vy}); }
// Magnitude of the velocity; e.g. (3, 4) gives 5.
PyObject* speed(const Track& t) { return PyFloat_FromDouble(std::sqrt(t.vx * t.vx + t.vy * t.vy)); }
PyObject* is_tentative(const Track& t) { return PyBool_FromLong(t.state == kTentative); }
PyObject* is_confirmed(const Track& t) { return PyBool_FromLong(t.state == kConfirmed); }
PyObject* is_deleted(const Track& t) { return PyBool_FromLong(t.state == kDeleted); }
void mark_missed(Track& t) { ++t.age; }
void confirm(Track& t) { t.state = kConfirmed; }
void remove(Track& t) { t.state = kDeleted; }

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"bbox", "confidence"};
    static const ArgSpec sig("TrackedObject.update()", names, 2);
    PyObject* a[2];
    // Arguments are converted before the exclusive borrow is taken, so the borrow covers only the
    // state change.
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Box2D b;
    float confidence = 0;
    if (!arg_value(a[0], kBoundingBox2D, &b, "bbox") || !arg(a[1], f32(), &confidence, "confidence"))
        return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Track& t = unbox<Track>(self);
    // Velocity is the shift of the box centre; e.g. an old box with x=10, width=20 (centre 20) and
    // a new box with x=14, width=20 (centre 24) give vx = 4.
    t.vx = (b.x + b.width * 0.5f) - (t.bbox.x + t.bbox.width * 0.5f);
    t.vy = (b.y + b.height * 0.5f) - (t.bbox.y + t.bbox.height * 0.5f);
    // The centre difference must be computed before bbox is overwritten, because it reads the
    // previous box.
    t.bbox = b;
    t.confidence = confidence;
    // update() advances both counters while mark_missed() advances only age, so age - (hits - 1)
    // is the number of missed frames.
    ++t.age;
    ++t.hits;
    Py_RETURN_NONE;
}

PyObject* repr(const Track& t) {
    return utf8_str(fmt::format("TrackedObject(id={}, '{}', conf={}, age={})", t.track_id, t.class_name,
                                f32_fixed(t.confidence, 2), t.age));
}

// All attributes are read-only; the state changes only through the methods below.
const PyGetSetDef kGetSet[] = {
    {"track_id", value_getter<Track, get_track_id>, nullptr, nullptr, nullptr},
    {"class_id", value_getter<Track, get_class_id>, nullptr, nullptr, nullptr},
    {"age", value_getter<Track, get_age>, nullptr, nullptr, nullptr},
    {"hits", value_getter<Track, get_hits>, nullptr, nullptr, nullptr},
    {"confidence", value_getter<Track, get_confidence>, nullptr, nullptr, nullptr},
    {"class_name", value_getter<Track, get_class_name>, nullptr, nullptr, nullptr},
    {"bbox", value_getter<Track, get_bbox>, nullptr, nullptr, nullptr},
    {"velocity", value_getter<Track, get_velocity>, nullptr, nullptr, nullptr},
};

const PyMethodDef kMethods[] = {
    method("speed", value_reader<"TrackedObject.speed()", Track, speed>, "speed($self)\n--\n\nSpeed magnitude"),
    method("update", update, "update($self, bbox, confidence)\n--\n\nUpdate with new detection"),
    method("mark_missed", value_writer<"TrackedObject.mark_missed()", Track, mark_missed>,
           "mark_missed($self)\n--\n\nMark as missed (no detection this frame)"),
    method("confirm", value_writer<"TrackedObject.confirm()", Track, confirm>,
           "confirm($self)\n--\n\nConfirm the track"),
    method("delete", value_writer<"TrackedObject.delete()", Track, remove>, "delete($self)\n--\n\nDelete the track"),
    method("is_tentative", value_reader<"TrackedObject.is_tentative()", Track, is_tentative>,
           "is_tentative($self)\n--\n\nCheck if track is tentative"),
    method("is_confirmed", value_reader<"TrackedObject.is_confirmed()", Track, is_confirmed>,
           "is_confirmed($self)\n--\n\nCheck if track is confirmed"),
    method("is_deleted", value_reader<"TrackedObject.is_deleted()", Track, is_deleted>,
           "is_deleted($self)\n--\n\nCheck if track is deleted"),
};

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<Track, repr>)}};

}  // namespace

const ValueClass kTrackedObject = value_class<Track>(
    "TrackedObject",
    "TrackedObject(track_id, bbox, class_name, confidence, class_id=0)\n--\n\nTracked object with ID and velocity",
    construct, kMethods, kGetSet, kSlots);

}  // namespace tavik::py
