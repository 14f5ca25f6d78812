// RangeSensor: one reading of a single-beam distance sensor (ultrasonic,
// infrared, ...). The sensor kind is a code the class does not interpret.
#include <cmath>

#include "messages/sensor.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::RangeSensor;

// The range must be finite and inside [min_range, max_range], both ends included. With the
// defaults, range 0 is below 0.02, so RangeSensor() with no arguments is not valid; 4.0 is valid
// and 4.01 is not. isfinite rejects an infinite range even when max_range is infinite.
PyObject* is_valid(const RangeSensor& s) {
    return bool_result(std::isfinite(s.range) && s.min_range <= s.range && s.range <= s.max_range);
}

// Starts zero-initialised, then gets a 0.1 rad beam and limits of 0.02 to 4.0 m. range,
// sensor_type and the stamp stay 0.
const RangeSensor kDefaults = [] {
    RangeSensor s{};
    s.field_of_view = 0.1f;
    s.min_range = 0.02f;
    s.max_range = 4.0f;
    return s;
}();

// Order matches the doc string's signature, which lists these same defaults.
const Param kParams[] = {
    {"range", f32(), offsetof(RangeSensor, range)},
    {"sensor_type", u8(), offsetof(RangeSensor, sensor_type)},
    {"field_of_view", f32(), offsetof(RangeSensor, field_of_view)},
    {"min_range", f32(), offsetof(RangeSensor, min_range)},
    {"max_range", f32(), offsetof(RangeSensor, max_range)},
    {"timestamp_ns", u64(), offsetof(RangeSensor, timestamp_ns)},
};

const Field kFields[] = {
    {"range", f32(), offsetof(RangeSensor, range), Access::ReadWrite, "v", "Measured distance (metres)"},
    {"sensor_type", u8(), offsetof(RangeSensor, sensor_type), Access::ReadWrite, "v", "Sensor kind code"},
    {"field_of_view", f32(), offsetof(RangeSensor, field_of_view), Access::ReadWrite, "v", "Beam width (radians)"},
    {"min_range", f32(), offsetof(RangeSensor, min_range), Access::ReadWrite, "v", "Smallest valid range (metres)"},
    {"max_range", f32(), offsetof(RangeSensor, max_range), Access::ReadWrite, "v", "Largest valid range (metres)"},
    {"timestamp_ns", u64(), offsetof(RangeSensor, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// repr shows only range, sensor_type and the stamp. Field of view and the limits are left out.
const ReprArg kRepr[] = {
    {offsetof(RangeSensor, range), f32()},
    {offsetof(RangeSensor, sensor_type), u8()},
    {offsetof(RangeSensor, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    method("is_valid", reader<"RangeSensor.is_valid()", RangeSensor, is_valid>, "is_valid($self)\n--\n\n"),
};

}  // namespace

const MsgClass PyRangeSensor{
    .record = record_info<RangeSensor>(),
    .doc = "RangeSensor(range=0.0, sensor_type=0, field_of_view=0.1, min_range=0.02, max_range=4.0, "
           "timestamp_ns=0)\n--\n\n"
           "Range sensor reading (ultrasonic, infrared, etc.)\n\n"
           "is_valid() is true when the range is finite and within [min_range, max_range].",
    .topic_name = "range",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "RangeSensor(range={:.3}, type={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
