// Diagnostics messages: DiagnosticStatus (a component's status at one of four
// levels), DiagnosticValue (a key with its value as text and the kind it came
// from) and DiagnosticReport (a component's report of up to 16 values). All
// compare by identity. Stamping operations read the clock strictly: a clock
// before the UNIX epoch fails them.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/format.hpp"
#include "messages/diagnostics.hpp"
#include "messages/text_field.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_clock.hpp"

namespace tavik::py {
namespace {

using msg::DiagnosticReport;
using msg::DiagnosticStatus;
using msg::DiagnosticValue;

// Builds a Python str from exactly s.size() bytes, so embedded zero bytes are kept. It returns
// null with a Python error set when the bytes are not valid UTF-8.
PyObject* unicode(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- DiagnosticStatus ------------------------------------------------------------------------

const char* level_name(std::uint8_t level) {
    // Maps the four known levels to their names for the repr. Any other byte value shows as "?"
    // rather than failing the repr.
    switch (level) {
        case DiagnosticStatus::kOk: return "OK";
        case DiagnosticStatus::kWarn: return "WARN";
        case DiagnosticStatus::kError: return "ERROR";
        case DiagnosticStatus::kFatal: return "FATAL";
        default: return "?";
    }
}

// Levels beyond FATAL become OK; the stamp is the argument when non-zero,
// else the current time (the clock is read in either case).
int status_finish(void* record, std::uint64_t) {
    auto& s = *static_cast<DiagnosticStatus*>(record);
    // Example: level=7 becomes 0 (OK), while level=3 stays FATAL. This runs before the clock is
    // read, so the clamp is applied even when stamping then fails.
    if (s.level > DiagnosticStatus::kFatal) s.level = DiagnosticStatus::kOk;
    std::uint64_t now = 0;
    // A clock failure returns -1 before the stamp is touched.
    if (!stamp_now_strict(&now)) return -1;
    // Zero means "not given": an omitted or zero timestamp_ns gets the current time, while
    // timestamp_ns=5 is kept as 5.
    if (s.timestamp_ns == 0) s.timestamp_ns = now;
    return 0;
}

// ok(message), warn(code, message), error(code, message), fatal(code, message).
template <std::uint8_t Level>
PyObject* status_factory(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig) {
    // Two slots are enough: ok() fills only a[0], and warn, error and fatal fill both.
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    DiagnosticStatus s{};
    s.level = Level;
    std::size_t next = 0;
    // For OK, code stays 0 and next stays 0, so the message is read from a[0]. For the other
    // levels, code is read from a[0] and next moves to 1, so the message comes from a[1].
    if (Level != DiagnosticStatus::kOk && !arg(a[next++], u32(), &s.code, "code")) return nullptr;
    // The conversion is bounded by the size of the message array, at most 127 bytes per the field
    // note.
    if (!arg(a[next], text(sizeof s.message), s.message, "message")) return nullptr;
    // The factories always stamp with the current time, unlike the constructor, which keeps a
    // non-zero stamp it is given. A failed clock read fails the factory and no object is made.
    if (!stamp_now_strict(&s.timestamp_ns)) return nullptr;
    return wrap(PyDiagnosticStatus, s);
}

// These name lists fix the positional order: ok takes only message, and the other three take code
// and then message.
const char* const kMessageOnly[] = {"message"};
const char* const kCodeAndMessage[] = {"code", "message"};

PyObject* status_ok(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.ok()", kMessageOnly, 1);
    return status_factory<DiagnosticStatus::kOk>(args, nargs, kwnames, sig);
}
PyObject* status_warn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.warn()", kCodeAndMessage, 2);
    return status_factory<DiagnosticStatus::kWarn>(args, nargs, kwnames, sig);
}
PyObject* status_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.error()", kCodeAndMessage, 2);
    return status_factory<DiagnosticStatus::kError>(args, nargs, kwnames, sig);
}
PyObject* status_fatal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.fatal()", kCodeAndMessage, 2);
    return status_factory<DiagnosticStatus::kFatal>(args, nargs, kwnames, sig);
}

PyObject* status_with_component(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"component"};
    static const ArgSpec sig("DiagnosticStatus.with_component()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The component is converted into a local buffer before self is borrowed, so a bad argument
    // fails without taking the borrow or copying the record.
    std::uint8_t component[sizeof DiagnosticStatus::component];
    if (!arg(a[0], text(sizeof component), component, "component")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    DiagnosticStatus copy = value_of<DiagnosticStatus>(self);  // time stamp kept
    // The whole array is copied, so the old component is fully replaced. Level, code and message
    // come from self unchanged.
    std::memcpy(copy.component, component, sizeof component);
    return wrap(PyDiagnosticStatus, copy);
}

PyObject* status_message_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.message_str()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& s = value_of<DiagnosticStatus>(self);
    // The full 128-byte array is passed, and text_to_py works out where the text ends within it.
    // component_str() below goes through the record's own component_str() instead.
    return text_to_py(reinterpret_cast<const char*>(s.message), sizeof s.message);
}

PyObject* status_component_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticStatus.component_str()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return unicode(value_of<DiagnosticStatus>(self).component_str());
}

// Called with the shared borrow held by the kit.
PyObject* status_repr(PyObject* self) {
    const auto& s = value_of<DiagnosticStatus>(self);
    // The message is read with read_text_lossy and the component with the same component_str()
    // helper that component_str() exposes.
    std::string text = fmt::format("DiagnosticStatus(level={}, code={}, msg='{}', component='{}')", level_name(s.level),
                                   s.code, msg::read_text_lossy(s.message), s.component_str());
    // If the formatted text is not valid UTF-8, unicode() returns null, and that null is returned
    // as the repr's failure.
    return unicode(text);
}

const DiagnosticStatus kStatusDefaults{};

// The positional order is level, code, message, component, timestamp_ns, matching the doc. The
// class's finish step, status_finish, is registered below.
const Param kStatusParams[] = {
    {"level", u8(), offsetof(DiagnosticStatus, level)},
    {"code", u32(), offsetof(DiagnosticStatus, code)},
    {"message", text(128), offsetof(DiagnosticStatus, message)},
    {"component", text(32), offsetof(DiagnosticStatus, component)},
    {"timestamp_ns", u64(), offsetof(DiagnosticStatus, timestamp_ns)},
};

// Message and component are read-only, so after construction the component changes only through
// with_component, which returns a new object. Level, code and the stamp can be assigned, and an
// assigned level is not clamped here.
const Field kStatusFields[] = {
    {"level", u8(), offsetof(DiagnosticStatus, level), Access::ReadWrite, "v",
     "Severity: 0 OK, 1 WARN, 2 ERROR, 3 FATAL"},
    {"code", u32(), offsetof(DiagnosticStatus, code), Access::ReadWrite, "v", "Status code"},
    {"message", text(128), offsetof(DiagnosticStatus, message), Access::ReadOnly, "v", "Message (at most 127 bytes)"},
    {"component", text(32), offsetof(DiagnosticStatus, component), Access::ReadOnly, "v",
     "Component name (at most 31 bytes)"},
    {"timestamp_ns", u64(), offsetof(DiagnosticStatus, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// The four factories are static methods and ignore their first argument. with_component returns a
// copy, and message_str and component_str read without changing anything.
const PyMethodDef kStatusMethods[] = {
    static_method("ok", status_ok, "ok(message)\n--\n\nCreate an OK status."),
    static_method("warn", status_warn, "warn(code, message)\n--\n\nCreate a WARN status."),
    static_method("error", status_error, "error(code, message)\n--\n\nCreate an ERROR status."),
    static_method("fatal", status_fatal, "fatal(code, message)\n--\n\nCreate a FATAL status."),
    method("with_component", status_with_component,
           "with_component($self, component)\n--\n\nSet the component name. Returns a new DiagnosticStatus."),
    method("message_str", status_message_str, "message_str($self)\n--\n\nGet the message as a string."),
    method("component_str", status_component_str, "component_str($self)\n--\n\nGet the component as a string."),
};

// ---- DiagnosticValue ---------------------------------------------------------------------------

constexpr std::size_t kKeySize = sizeof DiagnosticValue::key;

// The value texts of the typed factories, cut to 63 bytes like any text.
DiagnosticValue typed_value(const std::uint8_t* key, std::string_view value, std::uint8_t kind) {
    // The record is zero-initialised first, so value_type and any bytes that write_text leaves
    // alone start at zero.
    DiagnosticValue v{};
    // key must point to kKeySize readable bytes. Callers pass their own local key buffers, which
    // are already converted.
    std::memcpy(v.key, key, kKeySize);
    msg::write_text(v.value, value);
    v.value_type = kind;
    return v;
}

// Converts (key, value) for one value kind into a DiagnosticValue: the kit's
// conversions with their notes, then the value written as text.
using ValueMaker = bool (*)(PyObject* const* a, DiagnosticValue* out);

// Resetting out first means a text value keeps value_type 0, which is "text" per the field note,
// and a failed conversion leaves a zeroed record.
bool make_text(PyObject* const* a, DiagnosticValue* out) {
    *out = DiagnosticValue{};
    return arg(a[0], text(kKeySize), out->key, "key") && arg(a[1], text(sizeof out->value), out->value, "value");
}

bool make_int(PyObject* const* a, DiagnosticValue* out) {
    std::uint8_t key[kKeySize];
    std::int64_t value = 0;
    // Both arguments are converted before *out is written, so on failure *out is untouched. The
    // same holds for the float and bool makers below.
    if (!arg(a[0], text(kKeySize), key, "key") || !arg(a[1], i64(), &value, "value")) return false;
    *out = DiagnosticValue::from_int({}, value);
    std::memcpy(out->key, key, kKeySize);
    return true;
}

bool make_float(PyObject* const* a, DiagnosticValue* out) {
    std::uint8_t key[kKeySize];
    double value = 0.0;
    if (!arg(a[0], text(kKeySize), key, "key") || !arg(a[1], f64(), &value, "value")) return false;
    *out = typed_value(key, fixed_float(value, 3), DiagnosticValue::kFloat);
    return true;
}

bool make_bool(PyObject* const* a, DiagnosticValue* out) {
    std::uint8_t key[kKeySize];
    bool value = false;
    if (!arg(a[0], text(kKeySize), key, "key") || !arg(a[1], boolean(), &value, "value")) return false;
    *out = typed_value(key, value ? "true" : "false", DiagnosticValue::kBoolean);
    return true;
}

const char* const kKeyValue[] = {"key", "value"};

// This is the shared body of the DiagnosticValue factories: it matches key and value, then lets
// the maker convert them. Any failure returns null with the maker's error.
template <ValueMaker Make>
PyObject* value_factory(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig) {
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // v is left uninitialised because every maker assigns *out in full when it succeeds, and v is
    // never read after a failure.
    DiagnosticValue v;
    if (!Make(a, &v)) return nullptr;
    return wrap(PyDiagnosticValue, v);
}

PyObject* value_int(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticValue.int()", kKeyValue, 2);
    return value_factory<make_int>(args, nargs, kwnames, sig);
}
PyObject* value_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticValue.float()", kKeyValue, 2);
    return value_factory<make_float>(args, nargs, kwnames, sig);
}
PyObject* value_boolean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticValue.boolean()", kKeyValue, 2);
    return value_factory<make_bool>(args, nargs, kwnames, sig);
}

const DiagnosticValue kValueDefaults{};

const Param kValueParams[] = {
    {"key", text(32), offsetof(DiagnosticValue, key)},
    {"value", text(64), offsetof(DiagnosticValue, value)},
};

const Field kValueFields[] = {
    {"key", text(32), offsetof(DiagnosticValue, key), Access::ReadOnly, "v", "Key (at most 31 bytes)"},
    {"value", text(64), offsetof(DiagnosticValue, value), Access::ReadOnly, "v", "Value as text (at most 63 bytes)"},
    {"value_type", u8(), offsetof(DiagnosticValue, value_type), Access::ReadOnly, "v",
     "Value kind: 0 text, 1 integer, 2 real, 3 boolean"},
};

const ReprArg kValueRepr[] = {
    {offsetof(DiagnosticValue, key), text(32)},
    {offsetof(DiagnosticValue, value), text(64)},
};

// float and boolean set value_type in their makers, while int takes it from
// DiagnosticValue::from_int. None of them reads the clock.
const PyMethodDef kValueMethods[] = {
    static_method("int", value_int, "int(key, value)\n--\n\n"),
    static_method("float", value_float, "float(key, value)\n--\n\n"),
    static_method("boolean", value_boolean, "boolean(key, value)\n--\n\n"),
};

// ---- DiagnosticReport --------------------------------------------------------------------------

constexpr std::size_t kMaxValues = DiagnosticReport::kMaxValues;

// Append one value made by `Make` after its arguments convert; a full report
// refuses with ValueError and stays as it is.
template <ValueMaker Make>
PyObject* report_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const ArgSpec& sig) {
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The value is fully built before the exclusive borrow is taken, so a conversion error fails
    // without taking the borrow and the report is untouched.
    DiagnosticValue v;
    if (!Make(a, &v)) return nullptr;
    // An exclusive borrow is taken because value_count and values are written. If it cannot be
    // had, the call returns null.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    auto& r = value_of<DiagnosticReport>(self);
    // With 15 values held, one more is accepted and the count becomes 16. With 16 held, the 17th
    // add raises.
    if (r.value_count >= kMaxValues) {
        PyErr_SetString(PyExc_ValueError, "Maximum 16 diagnostic values");
        return nullptr;
    }
    // The post-increment writes slot value_count and then bumps it, keeping value_count equal to
    // the number of filled slots.
    r.values[r.value_count++] = v;
    Py_RETURN_NONE;
}

PyObject* report_add_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticReport.add_string()", kKeyValue, 2);
    return report_add<make_text>(self, args, nargs, kwnames, sig);
}
PyObject* report_add_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticReport.add_int()", kKeyValue, 2);
    return report_add<make_int>(self, args, nargs, kwnames, sig);
}
PyObject* report_add_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticReport.add_float()", kKeyValue, 2);
    return report_add<make_float>(self, args, nargs, kwnames, sig);
}
PyObject* report_add_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticReport.add_bool()", kKeyValue, 2);
    return report_add<make_bool>(self, args, nargs, kwnames, sig);
}

PyObject* report_add_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"val"};
    static const ArgSpec sig("DiagnosticReport.add_value()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    DiagnosticValue v;
    // arg_record writes the record held by a DiagnosticValue object into v, before the report is
    // borrowed.
    if (!arg_record(a[0], PyDiagnosticValue, &v, "val")) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    auto& r = value_of<DiagnosticReport>(self);
    // The limit is the same 16 as in report_add, but a full report raises OverflowError with a
    // different message. Code that handles a full report must expect both kinds of error.
    if (r.value_count >= kMaxValues) {
        PyErr_SetString(PyExc_OverflowError, "max 16 diagnostic values");
        return nullptr;
    }
    r.values[r.value_count++] = v;
    Py_RETURN_NONE;
}

PyObject* report_get_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("DiagnosticReport.get_values()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The read is done under the shared borrow, so the values are listed with the borrow held.
    const auto& r = value_of<DiagnosticReport>(self);
    // Only a report from another sender can count more than its table holds:
    // that raises the internal error at the 17th entry and lists nothing.
    return entries_list(PyDiagnosticValue, r.values, r.value_count);
}

const DiagnosticReport kReportDefaults{};

// The constructor takes only component and level. value_count and timestamp_ns start at 0 from the
// defaults, since reports have no finish step and are not stamped on construction.
const Param kReportParams[] = {
    {"component", text(32), offsetof(DiagnosticReport, component)},
    {"level", u8(), offsetof(DiagnosticReport, level)},
};

// value_count is read-only, so only the add methods raise it, and each refuses once it reaches 16.
const Field kReportFields[] = {
    {"component", text(32), offsetof(DiagnosticReport, component), Access::ReadOnly, "v",
     "Component name (at most 31 bytes)"},
    {"value_count", u8(), offsetof(DiagnosticReport, value_count), Access::ReadOnly, "v", "Values held (0 to 16)"},
    {"level", u8(), offsetof(DiagnosticReport, level), Access::ReadWrite, "v", "Report level"},
    {"timestamp_ns", u64(), offsetof(DiagnosticReport, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const ReprArg kReportRepr[] = {
    {offsetof(DiagnosticReport, component), text(32)},
    {offsetof(DiagnosticReport, value_count), u8()},
    {offsetof(DiagnosticReport, level), u8()},
};

const PyMethodDef kReportMethods[] = {
    method("add_string", report_add_string,
           "add_string($self, key, value)\n--\n\nAdd a string key-value pair to the report."),
    method("add_int", report_add_int, "add_int($self, key, value)\n--\n\nAdd an integer key-value pair to the report."),
    method("add_float", report_add_float,
           "add_float($self, key, value)\n--\n\nAdd a float key-value pair to the report."),
    method("add_bool", report_add_bool,
           "add_bool($self, key, value)\n--\n\nAdd a boolean key-value pair to the report."),
    method("add_value", report_add_value, "add_value($self, val)\n--\n\n"),
    method("get_values", report_get_values, "get_values($self)\n--\n\n"),
};

}  // namespace

// status_finish clamps the level and stamps each status made by the constructor. The static
// factories build their record directly and stamp it themselves. The custom repr replaces a
// template.
const MsgClass PyDiagnosticStatus{
    .record = record_info<DiagnosticStatus>(),
    .doc = "DiagnosticStatus(level=0, code=0, message=\"\", component=\"\", timestamp_ns=0)\n--\n\n"
           "Diagnostic status message\n\n"
           "level: 0 OK, 1 WARN, 2 ERROR, 3 FATAL (other levels given to the constructor become OK).\n"
           "Stamped with the current time unless timestamp_ns is given (non-zero).",
    .topic_name = "diagnostics",
    .defaults = &kStatusDefaults,
    .params = kStatusParams,
    .finish = status_finish,
    .fields = kStatusFields,
    .repr = status_repr,
    .methods = kStatusMethods,
};

// There is no finish step, so a constructed value keeps value_type 0 (text). The repr prints only
// the key and the value text.
const MsgClass PyDiagnosticValue{
    .record = record_info<DiagnosticValue>(),
    .doc = "DiagnosticValue(key=\"\", value=\"\")\n--\n\n",
    .topic_name = "diagnostic_value",
    .defaults = &kValueDefaults,
    .params = kValueParams,
    .fields = kValueFields,
    .repr_template = "DiagnosticValue({}: \"{}\")",
    .repr_args = kValueRepr,
    .methods = kValueMethods,
};

// Reports use a template repr showing component, value count and level, but not the values
// themselves.
const MsgClass PyDiagnosticReport{
    .record = record_info<DiagnosticReport>(),
    .doc = "DiagnosticReport(component=\"\", level=0)\n--\n\n",
    .topic_name = "diagnostic_report",
    .defaults = &kReportDefaults,
    .params = kReportParams,
    .fields = kReportFields,
    .repr_template = "DiagnosticReport({}, {} values, level={})",
    .repr_args = kReportRepr,
    .methods = kReportMethods,
};

}  // namespace tavik::py
