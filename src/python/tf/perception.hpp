// The perception submodule `tavik._tavik.perception`: small value classes for
// vision pipelines (boxes, detections and their lists, tracked objects,
// points, landmarks, COCO keypoint indices, a point buffer). Values are held
// in single precision; Python floats are narrowed on input and widened on
// output.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/detection.hpp"
#include "python/kit/value_class.hpp"

namespace tavik::py {

// The box of the catalogue's message, held as a plain value here.
using Box2D = msg::BoundingBox2D;

struct DetectionValue {
    std::string class_name;
    Box2D bbox;
    float confidence = 0;
    std::uint32_t class_id = 0;
    std::uint32_t instance_id = 0;
};

struct Point3f {
    float x = 0, y = 0, z = 0;
};

// Length of the byte form of one detection.
inline constexpr std::size_t kDetectionBytes = 72;

// The byte form: box, confidence, class id, the first 31 bytes of the name
// (NUL-filled to 32), instance id, 12 reserved zero bytes; little-endian.
void detection_to_bytes(const DetectionValue& d, unsigned char* out);
// The inverse; the name is read up to its first NUL, invalid UTF-8 replaced.
DetectionValue detection_from_bytes(const unsigned char* in);

// A perception Detection or the top-level message class Detection as a
// detection value; false with TypeError "expected a Detection object
// (tavik.Detection or a DetectionList element)" for anything else.
bool coerce_detection(PyObject* o, DetectionValue* out);

// A `bytes` argument (subclasses too; other buffers refused with the argument
// error naming `param`).
bool arg_bytes(PyObject* o, std::string_view* out, const char* param);

// "{}" of a single-precision value (shortest form) and "{:.N}".
std::string f32_text(float v);
std::string f32_fixed(float v, int decimals);

// A new str from UTF-8 text (invalid sequences replaced).
PyObject* utf8_str(std::string_view s);

extern const ValueClass kBoundingBox2D;
extern const ValueClass kDetection;
extern const ValueClass kDetectionList;
extern const ValueClass kDetectionListIter;
extern const ValueClass kPointXYZ;
extern const ValueClass kPointXYZRGB;
extern const ValueClass kPointCloudBuffer;
extern const ValueClass kLandmark;
extern const ValueClass kTrackedObject;
extern const ValueClass kCOCOPose;

// Creates the submodule, adds it to `parent` and its `__all__` and to
// sys.modules as "tavik._tavik.perception". Throws nb::python_error on the
// first failure.
void register_perception_module(nb::module_& parent);

}  // namespace tavik::py
