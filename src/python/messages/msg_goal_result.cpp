// GoalResult: progress and outcome of one navigation goal.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/format.hpp"
#include "messages/navigation.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::GoalResult;

constexpr std::uint8_t kFirstUnknownStatus = 7;  // the constructor maps 7 and above to 0

// Names only codes 0 to 4, so statuses 5 and 6, which finish keeps, show as "?" in repr.
const char* status_name(std::uint8_t status) {
    switch (status) {
        case 0: return "Pending";
        case 1: return "Active";
        case 2: return "Succeeded";
        case 3: return "Aborted";
        case 4: return "Cancelled";
        default: return "?";
    }
}

// Hook named as finish in PyGoalResult. Any status from kFirstUnknownStatus up becomes 0
// (Pending), so 9 becomes 0 while 6 stays. The second argument is unused, and 0 reports success.
int finish(void* record, std::uint64_t) {
    auto& r = *static_cast<GoalResult*>(record);
    if (r.status >= kFirstUnknownStatus) r.status = 0;
    return 0;
}

// A copy whose message starts with the first 63 bytes of `message` and a
// NUL; the bytes behind it are those of the copy.
PyObject* with_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"message"};
    static const ArgSpec sig("GoalResult.with_error()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Accepts str and its subclasses only. A wrong type raises through not_an_instance, and the
    // added note names the message parameter.
    if (!PyUnicode_Check(a[0])) {
        not_an_instance(a[0], "str");
        add_param_note("message");
        return nullptr;
    }
    Py_ssize_t size = 0;
    // size counts UTF-8 bytes, not characters. The conversion can fail, for example on lone
    // surrogates, and the note is then added to that error.
    const char* utf8 = PyUnicode_AsUTF8AndSize(a[0], &size);
    if (!utf8) {
        add_param_note("message");
        return nullptr;
    }
    // A shared borrow is held while self's record is read and is released when borrow leaves
    // scope.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // This is a copy, so self keeps its old error message.
    GoalResult r = value_of<GoalResult>(self);
    // Worked case: a 100-byte message gives n = 63, so bytes 0 to 62 are copied and byte 63
    // becomes NUL. An empty str gives n = 0 and an empty message.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), sizeof r.error_message - 1);
    std::memcpy(r.error_message, utf8, n);
    r.error_message[n] = 0;
    return wrap(PyGoalResult, r);
}

// "GoalResult(id=7, status=Active, progress=50.0%)": the progress in percent
// computed in single precision.
PyObject* repr(PyObject* self) {
    const GoalResult& r = value_of<GoalResult>(self);
    // The float product is widened only after multiplying: progress 0.5f gives 50.0f, printed with
    // one decimal as 50.0. A status of 6 prints "?".
    std::string text = "GoalResult(id=" + std::to_string(r.goal_id) + ", status=" + status_name(r.status) +
                       ", progress=" + fixed_float(static_cast<double>(r.progress * 100.0f), 1) + "%)";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// All zero: goal 0, status Pending, no progress.
const GoalResult kDefaults{};

// goal_id can be set only here, since its property is read-only. distance_to_goal and eta_seconds
// have no argument and start at zero.
const Param kParams[] = {
    {"goal_id", u32(), offsetof(GoalResult, goal_id)},
    {"status", u8(), offsetof(GoalResult, status)},
    {"progress", f32(), offsetof(GoalResult, progress)},
    {"timestamp_ns", u64(), offsetof(GoalResult, timestamp_ns)},
};

const Field kFields[] = {
    {"goal_id", u32(), offsetof(GoalResult, goal_id), Access::ReadOnly, "v", "Goal this result belongs to"},
    {"status", u8(), offsetof(GoalResult, status), Access::ReadWrite, "v",
     "Status: 0=Pending, 1=Active, 2=Succeeded, 3=Aborted, 4=Cancelled"},
    {"distance_to_goal", f64(), offsetof(GoalResult, distance_to_goal), Access::ReadWrite, "v",
     "Remaining distance in metres"},
    {"eta_seconds", f64(), offsetof(GoalResult, eta_seconds), Access::ReadWrite, "v",
     "Estimated time to arrival in seconds"},
    {"progress", f32(), offsetof(GoalResult, progress), Access::ReadWrite, "v", "Fraction done, 0.0 to 1.0"},
    {"timestamp_ns", u64(), offsetof(GoalResult, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const PyMethodDef kMethods[] = {
    method("with_error", with_error,
           "with_error($self, message)\n--\n\nAttach an error message. Returns a new GoalResult with the message set."),
};

}  // namespace

// There is no repr_template; the repr function above builds the text itself.
const MsgClass PyGoalResult{
    .record = record_info<GoalResult>(),
    .doc = "GoalResult(goal_id=0, status=0, progress=0.0, timestamp_ns=0)\n--\n\n"
           "Navigation goal result/feedback\n\n"
           "Attributes:\n"
           "    goal_id: Goal this result belongs to (read only)\n"
           "    status: 0=Pending, 1=Active, 2=Succeeded, 3=Aborted, 4=Cancelled\n"
           "    distance_to_goal: Remaining distance in metres\n"
           "    eta_seconds: Estimated time to arrival\n"
           "    progress: Fraction done, 0.0 to 1.0\n"
           "    timestamp_ns: Timestamp in nanoseconds since the UNIX epoch",
    .topic_name = "nav_result",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
};

}  // namespace tavik::py
