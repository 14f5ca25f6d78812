// Safety messages: EmergencyStop (engage with a reason, or release; an
// optional source identifier that no property shows) and SafetyStatus (the
// system's safety conditions, a mode and a fault code). Plain messages: nothing
// here acts on the scheduler's own emergency stop. Both compare by identity;
// stamping operations read the clock strictly.
#include <cstring>

#include "messages/diagnostics.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_clock.hpp"

namespace tavik::py {
namespace {

using msg::EmergencyStop;
using msg::SafetyStatus;

// The mode set_fault stores for a non-zero code; clear_faults sets mode back to 0.
constexpr std::uint8_t kFaultMode = 2;

// ---- EmergencyStop -------------------------------------------------------------------------

// After conversion: a release keeps no reason; the stamp is the argument when
// non-zero, else the current time (the clock is read in either case).
int estop_finish(void* record, std::uint64_t) {
    auto& e = *static_cast<EmergencyStop*>(record);
    std::uint64_t now = 0;
    // The clock is read first. If that fails, -1 is returned before the reason is cleared or the
    // stamp set.
    if (!stamp_now_strict(&now)) return -1;
    // Example: EmergencyStop(False, "x") ends with an empty reason.
    if (!e.engaged) std::memset(e.reason, 0, sizeof e.reason);
    // A non-zero timestamp_ns passed in is kept; 0 is replaced by the time just read.
    if (e.timestamp_ns == 0) e.timestamp_ns = now;
    return 0;
}

PyObject* estop_engage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"reason"};
    static const ArgSpec sig("EmergencyStop.engage()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    EmergencyStop e{};
    e.engaged = 1;
    // The reason is converted into at most sizeof e.reason bytes before the clock is read. A bad
    // reason returns null without stamping.
    if (!arg(a[0], text(sizeof e.reason), e.reason, "reason")) return nullptr;
    if (!stamp_now_strict(&e.timestamp_ns)) return nullptr;
    return wrap(PyEmergencyStop, e);
}

PyObject* estop_release(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("EmergencyStop.release()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    EmergencyStop e{};
    // e{} leaves engaged false and the reason empty, so only the stamp is set.
    if (!stamp_now_strict(&e.timestamp_ns)) return nullptr;
    return wrap(PyEmergencyStop, e);
}

PyObject* estop_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"source"};
    static const ArgSpec sig("EmergencyStop.with_source()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint8_t source[sizeof EmergencyStop::source];
    // source is converted before self is borrowed. A failed conversion returns null with self
    // untouched.
    if (!arg(a[0], text(sizeof source), source, "source")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // A copy, so self is unchanged. The new object keeps engaged, reason and the stamp, and only
    // its source differs.
    EmergencyStop copy = value_of<EmergencyStop>(self);  // time stamp kept
    std::memcpy(copy.source, source, sizeof source);
    return wrap(PyEmergencyStop, copy);
}

PyObject* estop_reason_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("EmergencyStop.reason_str()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& e = value_of<EmergencyStop>(self);
    // Reads the reason field within its sizeof e.reason bytes.
    return text_to_py(reinterpret_cast<const char*>(e.reason), sizeof e.reason);
}

// Defaults to engaged, so EmergencyStop() is an engage with an empty reason. estop_finish supplies
// the stamp.
const EmergencyStop kEstopDefaults = [] {
    EmergencyStop e{};
    e.engaged = 1;
    return e;
}();

const Param kEstopParams[] = {
    {"engaged", boolean(), offsetof(EmergencyStop, engaged)},
    {"reason", text(64), offsetof(EmergencyStop, reason)},
    {"timestamp_ns", u64(), offsetof(EmergencyStop, timestamp_ns)},
};

// reason and auto_reset are read-only. The reason comes only from the constructor or engage, and
// nothing in this file sets auto_reset, so it keeps its default 0.
const Field kEstopFields[] = {
    {"engaged", boolean(), offsetof(EmergencyStop, engaged), Access::ReadWrite, "v",
     "True to engage, False for a release"},
    {"reason", text(64), offsetof(EmergencyStop, reason), Access::ReadOnly, "v", "Reason (at most 63 bytes)"},
    {"auto_reset", boolean(), offsetof(EmergencyStop, auto_reset), Access::ReadOnly, "v",
     "Whether the stop resets by itself"},
    {"timestamp_ns", u64(), offsetof(EmergencyStop, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// repr shows engaged, reason and the stamp; source and auto_reset are not shown.
const ReprArg kEstopRepr[] = {
    {offsetof(EmergencyStop, engaged), boolean()},
    {offsetof(EmergencyStop, reason), text(64)},
    {offsetof(EmergencyStop, timestamp_ns), u64()},
};

const PyMethodDef kEstopMethods[] = {
    static_method("engage", estop_engage, "engage(reason)\n--\n\nCreate an engaged emergency stop."),
    static_method("release", estop_release, "release()\n--\n\nCreate a release (disengage) command."),
    method("with_source", estop_with_source,
           "with_source($self, source)\n--\n\nSet the source identifier. Returns a new EmergencyStop."),
    method("reason_str", estop_reason_str, "reason_str($self)\n--\n\nGet the reason as a string."),
};

// ---- SafetyStatus --------------------------------------------------------------------------

int safety_finish(void* record, std::uint64_t) {
    // There are no constructor parameters, so the stamp is always overwritten with the current
    // time. A clock failure returns -1.
    return stamp_now_strict(&static_cast<SafetyStatus*>(record)->timestamp_ns) ? 0 : -1;
}

PyObject* safety_is_safe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("SafetyStatus.is_safe()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyBool_FromLong(value_of<SafetyStatus>(self).is_safe());
}

PyObject* safety_set_fault(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"code"};
    static const ArgSpec sig("SafetyStatus.set_fault()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t code = 0;
    // The code is converted before the exclusive borrow, so a bad argument leaves the record
    // untouched.
    if (!arg(a[0], u32(), &code, "code")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    auto& s = value_of<SafetyStatus>(self);
    s.fault_code = code;
    // Example: set_fault(7) stores 7 and mode 2. A later set_fault(0) stores 0 but keeps mode 2;
    // only clear_faults resets both.
    if (code != 0) s.mode = kFaultMode;  // code 0 leaves the mode as it is
    Py_RETURN_NONE;
}

PyObject* safety_clear_faults(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("SafetyStatus.clear_faults()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    auto& s = value_of<SafetyStatus>(self);
    s.fault_code = 0;
    s.mode = 0;
    Py_RETURN_NONE;
}

// Every ok flag and enabled are true; estop_engaged, mode and fault_code are 0. safety_finish
// replaces the stamp.
const SafetyStatus kSafetyDefaults = [] {
    SafetyStatus s{};
    s.enabled = 1;
    s.watchdog_ok = 1;
    s.limits_ok = 1;
    s.comms_ok = 1;
    return s;
}();

// All properties are writable, so mode and fault_code can also be set directly, without
// set_fault's mode rule.
const Field kSafetyFields[] = {
    {"enabled", boolean(), offsetof(SafetyStatus, enabled), Access::ReadWrite, "v", "The system is enabled"},
    {"estop_engaged", boolean(), offsetof(SafetyStatus, estop_engaged), Access::ReadWrite, "v",
     "An emergency stop is engaged"},
    {"watchdog_ok", boolean(), offsetof(SafetyStatus, watchdog_ok), Access::ReadWrite, "v",
     "Watchdogs are satisfied"},
    {"limits_ok", boolean(), offsetof(SafetyStatus, limits_ok), Access::ReadWrite, "v", "Limits are respected"},
    {"comms_ok", boolean(), offsetof(SafetyStatus, comms_ok), Access::ReadWrite, "v",
     "Communications are healthy"},
    {"mode", u8(), offsetof(SafetyStatus, mode), Access::ReadWrite, "v", "Safety mode (2 after a fault)"},
    {"fault_code", u32(), offsetof(SafetyStatus, fault_code), Access::ReadWrite, "v", "Current fault, 0 for none"},
    {"timestamp_ns", u64(), offsetof(SafetyStatus, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const ReprArg kSafetyRepr[] = {
    {offsetof(SafetyStatus, enabled), boolean()},
    {offsetof(SafetyStatus, estop_engaged), boolean()},
    {offsetof(SafetyStatus, mode), u8()},
};

const PyMethodDef kSafetyMethods[] = {
    method("is_safe", safety_is_safe, "is_safe($self)\n--\n\nCheck if all safety conditions are met."),
    method("set_fault", safety_set_fault, "set_fault($self, code)\n--\n\nSet a fault code."),
    method("clear_faults", safety_clear_faults, "clear_faults($self)\n--\n\nClear all fault codes."),
};

}  // namespace

// Construction converts the three parameters and then runs estop_finish, which clears a release's
// reason and fills a zero stamp.
const MsgClass PyEmergencyStop{
    .record = record_info<EmergencyStop>(),
    .doc = "EmergencyStop(engaged=True, reason=\"\", timestamp_ns=0)\n--\n\n"
           "Emergency stop message \xe2\x80\x94 critical safety signal\n\n"
           "A release (engaged=False) keeps no reason. Stamped with the current time unless\n"
           "timestamp_ns is given (non-zero).",
    .topic_name = "estop",
    .defaults = &kEstopDefaults,
    .params = kEstopParams,
    .finish = estop_finish,
    .fields = kEstopFields,
    .repr_template = "EmergencyStop(engaged={}, reason='{}', timestamp_ns={})",
    .repr_args = kEstopRepr,
    .methods = kEstopMethods,
};

// No params: SafetyStatus() takes its values from kSafetyDefaults, and safety_finish stamps it.
const MsgClass PySafetyStatus{
    .record = record_info<SafetyStatus>(),
    .doc = "SafetyStatus()\n--\n\n",
    .topic_name = "safety_status",
    .defaults = &kSafetyDefaults,
    .finish = safety_finish,
    .fields = kSafetyFields,
    .repr_template = "SafetyStatus(enabled={}, estop={}, mode={})",
    .repr_args = kSafetyRepr,
    .methods = kSafetyMethods,
};

}  // namespace tavik::py
