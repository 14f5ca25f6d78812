// Clock (one sample of a wall, simulation or replay time source) and
// TimeReference (an external reference time with the local offset to it).
// Clock compares by identity; TimeReference compares exactly on its
// reference time, offset and source name, and is unhashable.
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"
#include "messages/time.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Clock;
using msg::TimeReference;

// ---- Clock -----------------------------------------------------------------------------

const char* source_name(std::uint8_t code) {
    // Turns a source code into the name shown by repr. The source field is a writable u8, so it
    // can hold any value from 0 to 255; any code outside the three constants, for example 7,
    // prints "unknown" instead of raising.
    switch (code) {
        case Clock::kWallClock: return "wall";
        case Clock::kSimulation: return "sim";
        case Clock::kReplay: return "replay";
        default: return "unknown";
    }
}

PyObject* clock_wall_clock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Clock.wall_clock()");
    // A null output array is passed because the signature declares no parameters.
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // The sample comes entirely from Clock::wall_clock(); this wrapper takes no input and only
    // boxes the result as a PyClock.
    return wrap(PyClock, Clock::wall_clock());
}

// A simulation or replay clock at `time` with the given speed; realtime_ns and
// timestamp_ns share one reading of the wall clock.
PyObject* timed_clock(const ArgSpec& sig, const char* time_name, std::uint8_t source, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
    // The slots follow the order of sig's names: the time first, then the speed. Both callers
    // build an ArgSpec with exactly two names, so two slots are enough.
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Value-initialized, so paused is 0 and the other fields are zero until set below. sim_speed
    // is not defaulted to 1.0 here; it always comes from the caller's argument.
    Clock c{};
    // The conversions stop at the first failure, and the partly filled c is dropped. time_name is
    // passed through so that a conversion error names the same parameter the caller used, for
    // example "sim_ns".
    if (!arg(a[0], u64(), &c.clock_ns, time_name) || !arg(a[1], f64(), &c.sim_speed, "speed")) return nullptr;
    const std::uint64_t now = msg::stamp_now();
    c.realtime_ns = now;
    c.timestamp_ns = now;
    // clock_ns keeps the caller's time and is not replaced by the wall reading; only the two stamp
    // fields take `now`.
    c.source = source;
    return wrap(PyClock, c);
}

PyObject* clock_sim_time(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"sim_ns", "speed"};
    static const ArgSpec sig("Clock.sim_time()", names, 2);
    // The "sim_ns" passed here must match names[0], or errors would name a parameter the signature
    // does not have.
    return timed_clock(sig, "sim_ns", Clock::kSimulation, args, nargs, kwnames);
}

PyObject* clock_replay_time(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"replay_ns", "speed"};
    static const ArgSpec sig("Clock.replay_time()", names, 2);
    // This is the same path as sim_time; only the names and the source code differ.
    return timed_clock(sig, "replay_ns", Clock::kReplay, args, nargs, kwnames);
}

PyObject* clock_elapsed_since(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"earlier"};
    static const ArgSpec sig("Clock.elapsed_since()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // A shared borrow of self is taken before `earlier` is converted, and it is held until the
    // difference is computed.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Clock earlier;
    // The other Clock is copied into a local, so reading it needs no borrow of that object.
    if (!arg_record(a[0], PyClock, &earlier, "earlier")) return nullptr;
    std::uint64_t now = value_of<Clock>(self).clock_ns;
    // Only clock_ns is compared. Source, speed and paused are ignored, so a wall reading and a sim
    // reading are subtracted as raw numbers. The result saturates at zero: with self at 200 and
    // earlier at 500, it returns 0 instead of wrapping to a value near 2^64.
    return PyLong_FromUnsignedLongLong(now > earlier.clock_ns ? now - earlier.clock_ns : 0);
}

PyObject* clock_is_paused(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Clock.is_paused()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Any nonzero byte in paused reads as True, not just 1.
    return PyBool_FromLong(value_of<Clock>(self).paused != 0);
}

// Called with the shared borrow held by the kit.
PyObject* clock_repr(PyObject* self) {
    const Clock& c = value_of<Clock>(self);
    // realtime_ns is left out of the text. A source outside 0 to 2 prints "unknown" through
    // source_name.
    std::string text = fmt::format("Clock(clock_ns={}, speed={}x, paused={}, source={}, timestamp_ns={})", c.clock_ns,
                                   fixed_float(c.sim_speed, 1), c.paused ? "true" : "false", source_name(c.source),
                                   c.timestamp_ns);
    // The explicit length means the conversion does not depend on a terminating NUL.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// These are the values for keywords left out of the constructor. Every field is zero except
// sim_speed, which is 1.0, matching the signature in PyClock's doc string.
const Clock kClockDefaults = [] {
    Clock c{};
    c.sim_speed = 1.0;
    return c;
}();

// The entries are listed in the same order as the signature in PyClock's doc string; keep the two
// in step.
const Param kClockParams[] = {
    {"clock_ns", u64(), offsetof(Clock, clock_ns)},
    {"realtime_ns", u64(), offsetof(Clock, realtime_ns)},
    {"sim_speed", f64(), offsetof(Clock, sim_speed)},
    {"paused", boolean(), offsetof(Clock, paused)},
    {"source", u8(), offsetof(Clock, source)},
    {"timestamp_ns", u64(), offsetof(Clock, timestamp_ns)},
};

// Every field is read-write, so a caller can store a source other than 0, 1 or 2, or a negative
// speed. Nothing here checks either.
const Field kClockFields[] = {
    {"clock_ns", u64(), offsetof(Clock, clock_ns), Access::ReadWrite, "v", "Reading of the time source (ns)"},
    {"realtime_ns", u64(), offsetof(Clock, realtime_ns), Access::ReadWrite, "v",
     "Wall-clock reading taken with it (ns since the UNIX epoch)"},
    {"sim_speed", f64(), offsetof(Clock, sim_speed), Access::ReadWrite, "v", "Speed multiplier (1.0 = real time)"},
    {"paused", boolean(), offsetof(Clock, paused), Access::ReadWrite, "v", "Whether the source is paused"},
    {"source", u8(), offsetof(Clock, source), Access::ReadWrite, "v", "Source: 0 wall, 1 sim, 2 replay"},
    {"timestamp_ns", u64(), offsetof(Clock, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyMethodDef kClockMethods[] = {
    static_method("wall_clock", clock_wall_clock, "wall_clock()\n--\n\nCreate a wall clock (real time)."),
    static_method("sim_time", clock_sim_time,
                  "sim_time(sim_ns, speed)\n--\n\nCreate a simulation clock with a given time and speed multiplier."),
    static_method("replay_time", clock_replay_time,
                  "replay_time(replay_ns, speed)\n--\n\nCreate a replay clock with a given time and speed multiplier."),
    method("elapsed_since", clock_elapsed_since,
           "elapsed_since($self, earlier)\n--\n\nElapsed time in nanoseconds since another clock reading."),
    method("is_paused", clock_is_paused, "is_paused($self)\n--\n\nCheck if the clock is paused."),
};

// ---- TimeReference ---------------------------------------------------------------------

constexpr std::size_t kSourceSize = sizeof(TimeReference::source);

// The source field is read strictly: text that is not valid UTF-8 reads empty.
std::string_view strict_source(const std::uint8_t* field) {
    // Exactly kSourceSize bytes are handed over, so the read stays inside the fixed-size field.
    return msg::read_text_strict({field, kSourceSize}).value_or(std::string_view{});
}

// This follows the converter protocol: 0 on success and -1 on failure. The text is written into
// the kSourceSize-byte field in place.
int source_from_py(PyObject* o, void* dst) { return to_text(o, static_cast<char*>(dst), kSourceSize) ? 0 : -1; }

PyObject* source_to_py(const void* src) {
    // The field is read through the same strict path as reference_equals, so Python sees exactly
    // the text that equality compares.
    std::string_view text = strict_source(static_cast<const std::uint8_t*>(src));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// One Conv serves the constructor parameter, the property and the repr, so all three read and
// write the source the same way.
constexpr Conv source_text() { return custom(source_from_py, source_to_py, kSourceSize); }

// local - offset, clamped to the u64 range; exact for every offset, the most
// negative one included.
std::uint64_t correct(std::uint64_t local, std::int64_t offset) {
    // With a non-negative offset the code subtracts and floors at zero. For example, local 100 and
    // offset 150 give 0 instead of wrapping.
    if (offset >= 0) {
        auto off = static_cast<std::uint64_t>(offset);
        return off > local ? 0 : local - off;
    }
    // The offset is negated in unsigned arithmetic. For INT64_MIN the cast gives 2^63, and 0 minus
    // 2^63 wraps back to 2^63, which is the exact magnitude; negating it as a signed value would
    // overflow.
    std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(offset);
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The magnitude is compared with the room left below the maximum, so the addition never wraps.
    // For example, local max-10 with offset -20 gives max.
    return magnitude > max - local ? max : local + magnitude;
}

PyObject* reference_correct_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"local_ns"};
    static const ArgSpec sig("TimeReference.correct_timestamp()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t local = 0;
    // local_ns is converted before self is borrowed; only offset_ns is read under the borrow.
    if (!arg(a[0], u64(), &local, "local_ns")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyLong_FromUnsignedLongLong(correct(local, value_of<TimeReference>(self).offset_ns));
}

// Exact: reference time, offset and source name as read back; never the stamp.
bool reference_equals(const void* a, const void* b) {
    const auto& l = *static_cast<const TimeReference*>(a);
    const auto& r = *static_cast<const TimeReference*>(b);
    // The integers are compared exactly. Two source fields holding different invalid UTF-8 bytes
    // both read empty, so they compare equal.
    return l.time_ref_ns == r.time_ref_ns && l.offset_ns == r.offset_ns &&
           strict_source(l.source) == strict_source(r.source);
}

// Value-initialized, so every field, including each byte of source, is zero.
const TimeReference kReferenceDefaults{};

// The entries follow the order of the signature in PyTimeReference's doc string.
const Param kReferenceParams[] = {
    {"time_ref_ns", u64(), offsetof(TimeReference, time_ref_ns)},
    {"source", source_text(), offsetof(TimeReference, source)},
    {"offset_ns", i64(), offsetof(TimeReference, offset_ns)},
    {"timestamp_ns", u64(), offsetof(TimeReference, timestamp_ns)},
};

const Field kReferenceFields[] = {
    {"time_ref_ns", u64(), offsetof(TimeReference, time_ref_ns), Access::ReadWrite, "v", "Reference time (ns)"},
    {"source", source_text(), offsetof(TimeReference, source), Access::ReadWrite, "v",
     "Reference name (\"gps\", \"ntp\", \"ptp\", ...; at most 31 bytes)"},
    {"offset_ns", i64(), offsetof(TimeReference, offset_ns), Access::ReadWrite, "v",
     "Local time minus reference time (ns)"},
    {"timestamp_ns", u64(), offsetof(TimeReference, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The entries follow the order of the four placeholders in repr_template; adding a field means
// changing both.
const ReprArg kReferenceRepr[] = {
    {offsetof(TimeReference, time_ref_ns), u64()},
    {offsetof(TimeReference, source), source_text()},
    {offsetof(TimeReference, offset_ns), i64()},
    {offsetof(TimeReference, timestamp_ns), u64()},
};

const PyMethodDef kReferenceMethods[] = {
    method("correct_timestamp", reference_correct_timestamp,
           "correct_timestamp($self, local_ns)\n--\n\nCorrect a local timestamp using this reference's offset"),
};

}  // namespace

// Clock supplies a repr callback instead of a template and registers no equals function.
const MsgClass PyClock{
    .record = record_info<Clock>(),
    .doc = "Clock(clock_ns=0, realtime_ns=0, sim_speed=1.0, paused=False, source=0, timestamp_ns=0)\n--\n\n"
           "Clock / time synchronization message\n\n"
           "source: 0 wall clock, 1 simulation, 2 replay. The constructor never reads the clock;\n"
           "use wall_clock(), sim_time() or replay_time() for a current sample.",
    .topic_name = "clock",
    .defaults = &kClockDefaults,
    .params = kClockParams,
    .fields = kClockFields,
    .repr = clock_repr,
    .methods = kClockMethods,
};

const MsgClass PyTimeReference{
    .record = record_info<TimeReference>(),
    .doc = "TimeReference(time_ref_ns=0, source=\"\", offset_ns=0, timestamp_ns=0)\n--\n\n"
           "External time reference for synchronization (GPS, NTP, PTP)\n\n"
           "offset_ns is local time minus reference time; a source that is not valid UTF-8 reads empty.",
    .topic_name = "time_reference",
    .defaults = &kReferenceDefaults,
    .params = kReferenceParams,
    .fields = kReferenceFields,
    .repr_template = "TimeReference(time_ref_ns={}, source=\"{}\", offset_ns={}, timestamp_ns={})",
    .repr_args = kReferenceRepr,
    .equals = reference_equals,
    .methods = kReferenceMethods,
};

}  // namespace tavik::py
