// AudioFrame: one block of up to 4800 single-precision samples, interleaved by
// channel, with its rate, channel count and sensor name. Everything but the
// time stamp is fixed once built. A received num_samples above 4800 lists
// only the 4800 stored samples.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/audio.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::AudioFrame;
// Caps every sample count below: a record holds at most this many floats, so counts from Python
// and counts read from a received record are both clamped to it.
constexpr std::size_t kMaxSamples = AudioFrame::kMaxSamples;

// The samples with their count (writes the whole record at offset 0): every
// slot cleared, then the first min(n, 4800) values; None stores none.
int samples_argument(PyObject* o, void* dst) {
    // The Param entry for samples has offset 0 and the size of the whole record, so dst is the
    // frame itself; only the sample slots and num_samples are written, so sample_rate and channels
    // set earlier survive.
    auto& frame = *static_cast<AudioFrame*>(dst);
    std::fill(std::begin(frame.samples), std::end(frame.samples), 0.0f);
    frame.num_samples = 0;
    // None leaves an empty frame, with every slot 0.0 and num_samples 0.
    if (o == Py_None) return 0;
    Staged staged;  // every value converted before any is stored
    // On a failed conversion the frame is already cleared and the error from stage stays set; -1
    // reports it.
    if (!stage(o, Conv{Kind::Array, Kind::F32}, staged)) return -1;
    // Extra values are dropped without an error: 5000 values keep the first 4800, and num_samples
    // becomes 4800.
    const std::size_t n = std::min<std::size_t>(staged.count, kMaxSamples);
    if (n != 0) std::memcpy(frame.samples, staged.data(), n * sizeof(float));
    frame.num_samples = static_cast<std::uint32_t>(n);
    return 0;
}

// The to-Python side of kSamples; samples is read back through its computed getter instead, so
// reaching this sets SystemError.
PyObject* no_python_value(const void*) {
    PyErr_SetString(PyExc_SystemError, "constructor-only conversion");
    return nullptr;
}

const Conv kSamples = custom(samples_argument, no_python_value, sizeof(AudioFrame));

// Keeps reads inside the array even when a received num_samples is larger.
std::size_t stored_samples(const AudioFrame& f) { return std::min<std::size_t>(f.num_samples, kMaxSamples); }

// Builds the list one float at a time; if one float fails, the partly filled list is released and
// nullptr is returned with the error set.
PyObject* samples(const AudioFrame& f) {
    std::size_t n = stored_samples(f);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyFloat_FromDouble(f.samples[i]);
        if (!v) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

PyObject* duration_ms(const AudioFrame& f) { return PyFloat_FromDouble(f.duration_ms()); }

// Integer division of the recorded count by channels: 160 samples in stereo give 80, and 161 also
// give 80. Zero channels give 0 instead of dividing by zero, and the count is not clamped to 4800
// here.
PyObject* frame_count(const AudioFrame& f) {
    return PyLong_FromUnsignedLong(f.channels == 0 ? 0 : f.num_samples / f.channels);
}

PyObject* frame_id(const AudioFrame& f) { return str_result(f.frame_id_str()); }

// Prints the recorded num_samples, not the clamped count, and the duration to one decimal.
PyObject* repr(PyObject* self) {
    const AudioFrame& f = value_of<AudioFrame>(self);
    return str_result(fmt::format("AudioFrame({}ch, {}Hz, {} samples, {}ms)", f.channels, f.sample_rate,
                                  f.num_samples, fixed_float(f.duration_ms(), 1)));
}

// Values for any parameter not passed: 16000 Hz mono, no samples, time stamp 0 and an empty
// frame_id.
const AudioFrame kDefaults = [] {
    AudioFrame f{};
    f.sample_rate = 16000;
    f.channels = 1;
    return f;
}();

// The factories: rate, channels and samples; no time stamp, no name.
PyObject* build(std::uint32_t rate, std::uint8_t channels, PyObject* samples_arg) {
    // Starting from kDefaults is why the factories give time stamp 0 and an empty name.
    AudioFrame f = kDefaults;
    f.sample_rate = rate;
    f.channels = channels;
    // The samples are converted last, into f itself, after rate and channels are in place.
    if (!arg(samples_arg, kSamples, &f, "samples")) return nullptr;
    return wrap(PyAudioFrame, f);
}

// Shared by mono and stereo, which differ only in the fixed channel count; the samples are taken
// as given, so their number need not be a multiple of the channels.
PyObject* mono_or_stereo(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig,
                         std::uint8_t channels) {
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t rate = 0;
    // If the rate fails to convert, the samples are never looked at, and the error names
    // sample_rate.
    if (!arg(a[0], u32(), &rate, "sample_rate")) return nullptr;
    return build(rate, channels, a[1]);
}

// Parameter names shared by mono and stereo; each keeps its own static ArgSpec so that errors name
// the right method.
const char* const kRateAndSamples[] = {"sample_rate", "samples"};

PyObject* mono(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("AudioFrame.mono()", kRateAndSamples, 2);
    return mono_or_stereo(args, nargs, kwnames, sig, 1);
}

PyObject* stereo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("AudioFrame.stereo()", kRateAndSamples, 2);
    return mono_or_stereo(args, nargs, kwnames, sig, 2);
}

PyObject* multi_channel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sample_rate", "channels", "samples"};
    static const ArgSpec sig("AudioFrame.multi_channel()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    // channels is converted as u8; 0 is accepted here and makes frame_count report 0.
    if (!arg(a[0], u32(), &rate, "sample_rate") || !arg(a[1], u8(), &channels, "channels")) return nullptr;
    return build(rate, channels, a[2]);
}

// Constructor parameters in the order of the documented signature; samples uses offset 0 because
// kSamples writes through the whole record.
const Param kParams[] = {
    {"sample_rate", u32(), offsetof(AudioFrame, sample_rate)},
    {"channels", u8(), offsetof(AudioFrame, channels)},
    {"samples", kSamples, 0},
    {"timestamp_ns", u64(), offsetof(AudioFrame, timestamp_ns)},
    {"frame_id", text(32), offsetof(AudioFrame, frame_id)},
};

// num_samples shows the recorded count, which for a received frame can exceed the 4800 that
// samples lists.
const Field kFields[] = {
    {"num_samples", u32(), offsetof(AudioFrame, num_samples), Access::ReadOnly, "v", "Number of valid samples."},
    {"sample_rate", u32(), offsetof(AudioFrame, sample_rate), Access::ReadOnly, "v", "Sample rate in Hz."},
    {"channels", u8(), offsetof(AudioFrame, channels), Access::ReadOnly, "v", "Number of audio channels."},
    {"timestamp_ns", u64(), offsetof(AudioFrame, timestamp_ns), Access::ReadWrite, "value",
     "Timestamp in nanoseconds."},
};

// Getters with no setter, so each is read-only and recomputed on every access.
const PyGetSetDef kGetSet[] = {
    {"samples", computed<AudioFrame, samples>, nullptr, "Valid samples as a Python list.", nullptr},
    {"duration_ms", computed<AudioFrame, duration_ms>, nullptr, "Duration of this frame in milliseconds.", nullptr},
    {"frame_count", computed<AudioFrame, frame_count>, nullptr, "Number of audio frames (samples per channel).",
     nullptr},
    {"frame_id", computed<AudioFrame, frame_id>, nullptr, "Frame/sensor identifier.", nullptr},
};

const PyMethodDef kMethods[] = {
    static_method("mono", mono, "mono(sample_rate, samples)\n--\n\nCreate a mono audio frame."),
    static_method("stereo", stereo,
                  "stereo(sample_rate, samples)\n--\n\nCreate a stereo audio frame (interleaved L/R samples)."),
    static_method("multi_channel", multi_channel,
                  "multi_channel(sample_rate, channels, samples)\n--\n\nCreate a multi-channel audio frame."),
};

}  // namespace

// Binds the record, defaults, parameters, fields, repr and methods above into the AudioFrame
// class; unlike the other classes here, it sets no topic_name.
const MsgClass PyAudioFrame{
    .record = record_info<AudioFrame>(),
    .doc = "AudioFrame(sample_rate=16000, channels=1, samples=None, timestamp_ns=0, frame_id=\"\")\n--\n\n"
           "AudioFrame \u2014 audio data from a microphone or audio source.\n\n"
           "Args:\n"
           "    sample_rate: Samples per second per channel (Hz)\n"
           "    channels: Channel count (samples are interleaved by channel)\n"
           "    samples: Up to 4800 sample values; more are dropped\n"
           "    timestamp_ns: Timestamp in nanoseconds\n"
           "    frame_id: Sensor name (at most 31 bytes)\n\n"
           "Examples:\n"
           "    frame = AudioFrame.mono(16000, [0.0] * 160)\n"
           "    frame.duration_ms  # 10.0",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
