// HapticFeedback: a vibration, pulse or force cue for a haptic device.
#include "messages/force.hpp"
#include "messages/stamp.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::HapticFeedback;
using msg::Vector3;

// Pattern codes stored in pattern_type. force() also writes kVibration, so a force cue and a
// vibration share code 0.
constexpr std::uint8_t kVibration = 0;
constexpr std::uint8_t kPulse = 1;

// Common start of every factory: enabled is set, the record is stamped with msg::stamp_now at the
// call, and every other member is zero.
HapticFeedback stamped() {
    HapticFeedback h{};
    h.enabled = 1;
    h.timestamp_ns = msg::stamp_now();
    return h;
}

// Intensity clamped to 0..1 in single precision (NaN passes); frequency and
// duration as given.
PyObject* cue(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::uint8_t pattern) {
    // a has three slots, so sig must have exactly three names; both callers pass intensity,
    // frequency and duration.
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float v[3];
    for (int i = 0; i < 3; ++i) {
        // Each argument converts to float in sig's order, with its name passed to arg. The first
        // conversion that fails returns nullptr.
        if (!arg(a[i], f32(), &v[i], sig.names[i])) return nullptr;
    }
    // Worked case: intensity 1.7 becomes 1.0, and -0.2 becomes 0.0.
    if (v[0] < 0.0f) v[0] = 0.0f;
    if (v[0] > 1.0f) v[0] = 1.0f;
    HapticFeedback h = stamped();
    h.vibration_intensity = v[0];
    h.vibration_frequency = v[1];
    h.duration_seconds = v[2];
    h.pattern_type = pattern;
    return wrap(PyHapticFeedback, h);
}

// vibration and pulse differ only in the pattern code they pass to cue.
PyObject* vibration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"intensity", "frequency", "duration"};
    static const ArgSpec sig("HapticFeedback.vibration()", names, 3);
    return cue(sig, args, nargs, kwnames, kVibration);
}

PyObject* pulse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"intensity", "frequency", "duration"};
    static const ArgSpec sig("HapticFeedback.pulse()", names, 3);
    return cue(sig, args, nargs, kwnames, kPulse);
}

// There is no clamp here: the force vector and duration are stored as given, and the vibration
// fields stay zero.
PyObject* force(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"force", "duration"};
    static const ArgSpec sig("HapticFeedback.force()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Vector3 f{};
    float duration = 0.0f;
    if (!arg_record(a[0], PyVector3, &f, "force") || !arg(a[1], f32(), &duration, "duration")) return nullptr;
    HapticFeedback h = stamped();
    h.force_feedback = f;
    h.duration_seconds = duration;
    h.pattern_type = kVibration;
    return wrap(PyHapticFeedback, h);
}

// Constructor defaults: enabled is set, but unlike the factories the time stamp stays 0, since
// nothing here reads the clock.
const HapticFeedback kDefaults = [] {
    HapticFeedback h{};
    h.enabled = 1;
    return h;
}();

// enabled and timestamp_ns have no argument, so constructed values start enabled with a zero
// stamp; both can be set through their properties.
const Param kParams[] = {
    {"vibration_intensity", f32(), offsetof(HapticFeedback, vibration_intensity)},
    {"vibration_frequency", f32(), offsetof(HapticFeedback, vibration_frequency)},
    {"duration_seconds", f32(), offsetof(HapticFeedback, duration_seconds)},
    {"pattern_type", u8(), offsetof(HapticFeedback, pattern_type)},
};

const Field kFields[] = {
    {"vibration_intensity", f32(), offsetof(HapticFeedback, vibration_intensity), Access::ReadWrite, "v",
     "Vibration strength (0.0 to 1.0 from the factories)"},
    {"vibration_frequency", f32(), offsetof(HapticFeedback, vibration_frequency), Access::ReadWrite, "v",
     "Vibration frequency in Hz"},
    {"duration_seconds", f32(), offsetof(HapticFeedback, duration_seconds), Access::ReadWrite, "v",
     "Duration of the cue in seconds"},
    {"pattern_type", u8(), offsetof(HapticFeedback, pattern_type), Access::ReadWrite, "v",
     "Pattern code: 0 vibration or force, 1 pulse"},
    {"enabled", boolean(), offsetof(HapticFeedback, enabled), Access::ReadWrite, "v", "Cue enabled"},
    {"timestamp_ns", u64(), offsetof(HapticFeedback, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Three placeholders in repr_template order: intensity, frequency, duration. Pattern and enabled
// are not shown.
const ReprArg kRepr[] = {
    {offsetof(HapticFeedback, vibration_intensity), f32()},
    {offsetof(HapticFeedback, vibration_frequency), f32()},
    {offsetof(HapticFeedback, duration_seconds), f32()},
};

// All three are static methods that return new objects stamped at call time.
const PyMethodDef kMethods[] = {
    static_method("vibration", vibration,
                  "vibration(intensity, frequency, duration)\n--\n\nCreate a vibration feedback pattern."),
    static_method("pulse", pulse, "pulse(intensity, frequency, duration)\n--\n\nCreate a pulse feedback pattern."),
    static_method("force", force, "force(force, duration)\n--\n\nCreate a force feedback pattern."),
};

}  // namespace

const MsgClass PyHapticFeedback{
    .record = record_info<HapticFeedback>(),
    .doc = "HapticFeedback(vibration_intensity=0.0, vibration_frequency=0.0, duration_seconds=0.0, "
           "pattern_type=0)\n--\n\n",
    .topic_name = "haptic_feedback",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "HapticFeedback(intensity={:.2}, freq={:.1}Hz, dur={:.2}s)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
