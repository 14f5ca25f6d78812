// Detection of the perception submodule: a class name of any length, a box,
// a confidence and two ids, with a 72-byte form laid out like the catalogue's
// Detection message, and the conversion that lets detection lists take the
// top-level message class too.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "messages/detection.hpp"
#include "messages/text_field.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/tf/perception.hpp"

namespace tavik::py {

namespace {

template <class T>
void put(unsigned char* out, std::size_t at, T v) {
    // Stops the build on a host that is not little-endian. memcpy writes native order, and the
    // byte form is fixed as little-endian.
    static_assert(std::endian::native == std::endian::little, "the byte form is little-endian");
    std::memcpy(out + at, &v, sizeof v);
}
template <class T>
T get(const unsigned char* in, std::size_t at) {
    T v;
    // memcpy reads without alignment, so a record may start at any byte offset, as it does inside
    // a DetectionList byte block.
    std::memcpy(&v, in + at, sizeof v);
    return v;
}

}  // namespace

void detection_to_bytes(const DetectionValue& d, unsigned char* out) {
    // Zero-filling first supplies the NUL fill after the name and the twelve reserved bytes 60-71.
    std::memset(out, 0, kDetectionBytes);
    put(out, 0, d.bbox.x);
    put(out, 4, d.bbox.y);
    put(out, 8, d.bbox.width);
    put(out, 12, d.bbox.height);
    put(out, 16, d.confidence);
    put(out, 20, d.class_id);
    // The name field spans bytes 24-55. At most 31 bytes are copied, so byte 55 is always NUL, and
    // a 40-byte name keeps only its first 31. The cut is by bytes and may split a UTF-8 sequence,
    // which the lossy read then replaces.
    std::memcpy(out + 24, d.class_name.data(), std::min<std::size_t>(d.class_name.size(), 31));
    put(out, 56, d.instance_id);
}

DetectionValue detection_from_bytes(const unsigned char* in) {
    DetectionValue d;
    d.bbox = {get<float>(in, 0), get<float>(in, 4), get<float>(in, 8), get<float>(in, 12)};
    d.confidence = get<float>(in, 16);
    d.class_id = get<std::uint32_t>(in, 20);
    // The whole 32-byte field is passed, and the reserved bytes after instance_id are never read.
    d.class_name = msg::read_text_lossy({in + 24, 32});
    d.instance_id = get<std::uint32_t>(in, 56);
    return d;
}

// PyBytes_Check accepts subclasses. The view points into the bytes object and is only valid while
// that object is alive.
bool arg_bytes(PyObject* o, std::string_view* out, const char* param) {
    if (!PyBytes_Check(o)) {
        not_an_instance(o, "bytes");
        add_param_note(param);
        return false;
    }
    *out = {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return true;
}

bool coerce_detection(PyObject* o, DetectionValue* out) {
    // A perception Detection is copied whole while a shared borrow is held on it.
    if (is_value_instance(o, kDetection)) {
        SharedBorrow borrow(o);
        if (!borrow) return false;
        *out = unbox<DetectionValue>(o);
        return true;
    }
    if (&PyDetectionMsg != nullptr && is_instance(o, PyDetectionMsg)) {
        SharedBorrow borrow(o);
        if (!borrow) return false;
        const auto& m = value_of<msg::Detection>(o);
        out->bbox = {m.bbox.x, m.bbox.y, m.bbox.width, m.bbox.height};
        out->confidence = m.confidence;
        out->class_id = m.class_id;
        // The message's class_name is a fixed text field, decoded the same lossy way as the byte
        // form.
        out->class_name = msg::read_text_lossy(m.class_name);
        out->instance_id = m.instance_id;
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "expected a Detection object (tavik.Detection or a DetectionList element)");
    return false;
}

namespace {

// The first six names are required. The order of names 1-5 must match the floats array in
// construct.
const char* const kCtorNames[] = {"class_name", "confidence", "x", "y", "width", "height", "class_id", "instance_id"};

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const ArgSpec sig("Detection.__new__()", kCtorNames, 6);
    PyObject* a[8];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    DetectionValue d;
    if (!arg_string(a[0], &d.class_name, "class_name")) return nullptr;
    // Positional Detection("car", 0.9, 10, 20, 30, 40) gives confidence 0.9, x 10, y 20, width 30
    // and height 40.
    float* floats[] = {&d.confidence, &d.bbox.x, &d.bbox.y, &d.bbox.width, &d.bbox.height};
    for (int i = 0; i < 5; ++i)
        if (!arg(a[i + 1], f32(), floats[i], kCtorNames[i + 1])) return nullptr;
    // The ids default to 0 when they are omitted.
    if (a[6] && !arg(a[6], u32(), &d.class_id, "class_id")) return nullptr;
    if (a[7] && !arg(a[7], u32(), &d.instance_id, "instance_id")) return nullptr;
    return box(kDetection, std::move(d));
}

PyObject* get_class_name(const DetectionValue& d) { return utf8_str(d.class_name); }
PyObject* get_confidence(const DetectionValue& d) { return PyFloat_FromDouble(d.confidence); }
PyObject* get_class_id(const DetectionValue& d) { return PyLong_FromUnsignedLong(d.class_id); }
PyObject* get_instance_id(const DetectionValue& d) { return PyLong_FromUnsignedLong(d.instance_id); }
// Each read of bbox builds a new BoundingBox2D from the stored box.
PyObject* get_bbox(const DetectionValue& d) { return box(kBoundingBox2D, d.bbox); }

// The comparison is inclusive, so confidence 0.5 passes a threshold of 0.5. A NaN confidence never
// passes.
bool is_confident(const DetectionValue& d, float threshold) { return d.confidence >= threshold; }

PyObject* to_bytes(const DetectionValue& d) {
    unsigned char bytes[kDetectionBytes];
    detection_to_bytes(d, bytes);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), kDetectionBytes);
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"data"};
    static const ArgSpec sig("Detection.from_bytes()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view data;
    if (!arg_bytes(a[0], &data, "data")) return nullptr;
    // Exactly one record is accepted, so 144 bytes are refused here even though
    // DetectionList.from_bytes reads them as two.
    if (data.size() != kDetectionBytes) {
        PyErr_Format(PyExc_ValueError, "Detection requires exactly %zu bytes, got %zu", kDetectionBytes, data.size());
        return nullptr;
    }
    return box(kDetection, detection_from_bytes(reinterpret_cast<const unsigned char*>(data.data())));
}

// bbox must be a BoundingBox2D, read through arg_value. The first three arguments are required and
// the ids default to 0.
PyObject* from_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"bbox", "class_name", "confidence", "class_id", "instance_id"};
    static const ArgSpec sig("Detection.from_bbox()", names, 3);
    PyObject* a[5];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    DetectionValue d;
    if (!arg_value(a[0], kBoundingBox2D, &d.bbox, "bbox")) return nullptr;
    if (!arg_string(a[1], &d.class_name, "class_name")) return nullptr;
    if (!arg(a[2], f32(), &d.confidence, "confidence")) return nullptr;
    if (a[3] && !arg(a[3], u32(), &d.class_id, "class_id")) return nullptr;
    if (a[4] && !arg(a[4], u32(), &d.instance_id, "instance_id")) return nullptr;
    return box(kDetection, std::move(d));
}

// Confidence is shown with two decimals and box fields in shortest single-precision form. The
// class name is inserted without escaping.
PyObject* repr(const DetectionValue& d) {
    return utf8_str(fmt::format("Detection('{}', conf={}, bbox=({}, {}, {}, {}))", d.class_name,
                                f32_fixed(d.confidence, 2), f32_text(d.bbox.x), f32_text(d.bbox.y),
                                f32_text(d.bbox.width), f32_text(d.bbox.height)));
}

// All getters are read-only, so a Detection cannot be changed after it is built.
const PyGetSetDef kGetSet[] = {
    {"class_name", value_getter<DetectionValue, get_class_name>, nullptr, nullptr, nullptr},
    {"confidence", value_getter<DetectionValue, get_confidence>, nullptr, nullptr, nullptr},
    {"class_id", value_getter<DetectionValue, get_class_id>, nullptr, nullptr, nullptr},
    {"instance_id", value_getter<DetectionValue, get_instance_id>, nullptr, nullptr, nullptr},
    {"bbox", value_getter<DetectionValue, get_bbox>, nullptr, nullptr, nullptr},
};

const PyMethodDef kMethods[] = {
    method("is_confident", value_threshold_test<"Detection.is_confident()", DetectionValue, is_confident>, "is_confident($self, threshold)\n--\n\nCheck if confidence >= threshold"),
    method("to_bytes", value_reader<"Detection.to_bytes()", DetectionValue, to_bytes>,
           "to_bytes($self)\n--\n\nConvert to bytes for IPC (72 bytes)"),
    static_method("from_bytes", from_bytes, "from_bytes(data)\n--\n\nCreate from bytes"),
    static_method("from_bbox", from_bbox,
                  "from_bbox(bbox, class_name, confidence, class_id=0, instance_id=0)\n--\n\nCreate from a "
                  "BoundingBox2D"),
};

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<DetectionValue, repr>)}};

}  // namespace

const ValueClass kDetection = value_class<DetectionValue>(
    "Detection",
    "Detection(class_name, confidence, x, y, width, height, class_id=0, instance_id=0)\n--\n\n2D object "
    "detection result",
    construct, kMethods, kGetSet, kSlots);

}  // namespace tavik::py
