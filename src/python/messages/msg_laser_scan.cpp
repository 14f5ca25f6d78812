// LaserScan: one planar scan of 360 range readings. A reading is valid when it
// is finite and within [range_min, range_max]; the scan keeps no count of the
// readings given, so every slot takes part in counting and searching.
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/sensor.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::LaserScan;
constexpr std::size_t kBeams = LaserScan::kBeams;

bool valid_reading(const LaserScan& s, float r) {
    return std::isfinite(r) && s.range_min <= r && r <= s.range_max;
}

std::size_t valid_count(const LaserScan& s) {
    std::size_t n = 0;
    // The bool adds as 0 or 1. All 360 slots are scanned, including ones never given, so the
    // default scan has len() of 360.
    for (float r : s.ranges) n += valid_reading(s, r);
    return n;
}

// The ranges field: every slot cleared, then the first min(n, 360) values of
// the sequence; the whole sequence converts before anything is stored.
int store_ranges(PyObject* o, void* dst) {
    // The reference from sequence_items is released on both the error path and the success path.
    PyObject* items = sequence_items(o);
    if (!items) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    // The values are collected in a local buffer, so a conversion failure partway through leaves
    // the stored ranges unchanged.
    float ranges[kBeams] = {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        float v = 0.0f;
        if (!to_f32(PySequence_Fast_GET_ITEM(items, i), &v)) {
            Py_DECREF(items);
            return -1;
        }
        // Items past index 359 are still converted, so a bad item anywhere rejects the whole
        // sequence, but their values are dropped.
        if (static_cast<std::size_t>(i) < kBeams) ranges[i] = v;
    }
    Py_DECREF(items);
    // The full 360-float buffer is copied, so slots beyond the given items are reset to 0.0 rather
    // than keeping old values.
    std::memcpy(dst, ranges, sizeof ranges);
    return 0;
}

// The constructor's `ranges`: None leaves every slot at 0.0.
int ranges_argument(PyObject* o, void* dst) { return o == Py_None ? 0 : store_ranges(o, dst); }

// Converts all 360 slots, never just the valid readings or the ones given.
PyObject* ranges_list(const void* src) {
    return to_python(src, array(Kind::F32, kBeams));
}

const char* const kIndexNames[] = {"index"};

// A method reading the scan at one beam `index`; the borrow is held while the
// argument converts.
template <FunctionName Fn, PyObject* (*Body)(const LaserScan&, std::uint64_t index)>
PyObject* beam_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text, kIndexNames, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The borrow is taken before the index converts and stays alive through Body. A failed borrow
    // returns nullptr before anything is read.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::uint64_t index = 0;
    if (!arg(a[0], u64(), &index, "index")) return nullptr;
    return Body(value_of<LaserScan>(self), index);
}

PyObject* angle_at(const LaserScan& s, std::uint64_t index) {
    // An index past the last beam gives 0.0, not an error.
    if (index >= kBeams) return PyFloat_FromDouble(0.0);
    // The angle is computed in float from angle_min; angle_max is not consulted. For example,
    // -1.57 + 0.01 × 100 gives -0.57.
    float angle = s.angle_min + s.angle_increment * static_cast<float>(index);
    return PyFloat_FromDouble(angle);
}

PyObject* is_range_valid(const LaserScan& s, std::uint64_t index) {
    // The bounds check runs first and short-circuits, so ranges[index] is read only when index <
    // 360.
    return bool_result(index < kBeams && valid_reading(s, s.ranges[index]));
}

PyObject* min_range(const LaserScan& s) {
    // `found` separates "no valid reading" (returns None) from a valid minimum of 0.0.
    bool found = false;
    float best = 0.0f;
    for (float r : s.ranges) {
        if (!valid_reading(s, r)) continue;
        if (!found || r < best) best = r;
        found = true;
    }
    if (!found) Py_RETURN_NONE;
    return PyFloat_FromDouble(best);
}

Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    // A failed borrow returns -1, the sq_length signal that an exception is set.
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(valid_count(value_of<LaserScan>(self)));
}

PyObject* repr(PyObject* self) {
    const LaserScan& s = value_of<LaserScan>(self);
    // The point count is valid_count, the same number len() returns.
    std::string text = fmt::format("LaserScan(angle=[{}, {}], range=[{}, {}], {} points, timestamp_ns={})",
                                   fixed_float(s.angle_min, 2), fixed_float(s.angle_max, 2),
                                   fixed_float(s.range_min, 2), fixed_float(s.range_max, 2), valid_count(s),
                                   s.timestamp_ns);
    return str_result(text);
}

const LaserScan kDefaults = [] {
    LaserScan s{};
    // scan_time has no constructor parameter and no property, so it keeps 0.1 on every scan built
    // from Python.
    s.scan_time = 0.1f;
    return s;
}();

const Param kParams[] = {
    {"angle_min", f32(), offsetof(LaserScan, angle_min)},
    {"angle_max", f32(), offsetof(LaserScan, angle_max)},
    {"angle_increment", f32(), offsetof(LaserScan, angle_increment)},
    {"range_min", f32(), offsetof(LaserScan, range_min)},
    {"range_max", f32(), offsetof(LaserScan, range_max)},
    {"ranges", custom(ranges_argument, ranges_list, sizeof(LaserScan::ranges)), offsetof(LaserScan, ranges)},
    {"timestamp_ns", u64(), offsetof(LaserScan, timestamp_ns)},
};

const Field kFields[] = {
    {"angle_min", f32(), offsetof(LaserScan, angle_min), Access::ReadWrite, "v", "Start angle of the scan (radians)"},
    {"angle_max", f32(), offsetof(LaserScan, angle_max), Access::ReadWrite, "v", "End angle of the scan (radians)"},
    {"angle_increment", f32(), offsetof(LaserScan, angle_increment), Access::ReadWrite, "v",
     "Angle between consecutive readings (radians)"},
    {"range_min", f32(), offsetof(LaserScan, range_min), Access::ReadWrite, "v", "Smallest valid range (metres)"},
    {"range_max", f32(), offsetof(LaserScan, range_max), Access::ReadWrite, "v", "Largest valid range (metres)"},
    {"ranges", custom(store_ranges, ranges_list, sizeof(LaserScan::ranges)), offsetof(LaserScan, ranges),
     Access::ReadWrite, "ranges", "The 360 range readings (metres)"},
    {"timestamp_ns", u64(), offsetof(LaserScan, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyMethodDef kMethods[] = {
    method("angle_at", beam_reader<"LaserScan.angle_at()", angle_at>,
           "angle_at($self, index)\n--\n\nCompute the angle (radians) for a given range index."),
    method("is_range_valid", beam_reader<"LaserScan.is_range_valid()", is_range_valid>,
           "is_range_valid($self, index)\n--\n\n"
           "Check if the range reading at the given index is within [range_min, range_max]."),
    method("min_range", reader<"LaserScan.min_range()", LaserScan, min_range>,
           "min_range($self)\n--\n\nReturn the minimum valid range value, or None if no valid ranges."),
};

// Registering Py_sq_length makes len(scan) call `length`, which counts valid readings.
const PyType_Slot kSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(length)},
};

}  // namespace

const MsgClass PyLaserScan{
    .record = record_info<LaserScan>(),
    .doc = "LaserScan(angle_min=0.0, angle_max=0.0, angle_increment=0.0, range_min=0.0, range_max=0.0, "
           "ranges=None, timestamp_ns=0)\n--\n\n"
           "Laser scan message (range measurements from a LiDAR)\n\n"
           "Attributes:\n"
           "    angle_min, angle_max: Angular limits of the scan in radians\n"
           "    angle_increment: Angle between consecutive readings in radians\n"
           "    range_min, range_max: Limits of a valid reading in metres\n"
           "    ranges: 360 readings in metres (slots not given hold 0.0)\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch\n\n"
           "len(scan) is the number of valid readings.\n\n"
           "Example:\n"
           "    scan = LaserScan(angle_min=-1.57, angle_max=1.57, range_min=0.1, range_max=10.0, ranges=[1.0, 2.0])",
    .topic_name = "scan",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
    .slots = kSlots,
};

}  // namespace tavik::py
