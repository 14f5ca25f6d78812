// VelocityObstacles: up to 32 moving obstacles in one message. A value
// received from elsewhere may carry a count above 32: `count` and the text
// form show it, and get_obstacles() raises the internal error at slot 32
// rather than read past the record's slots or list fewer than `count`.
#include "messages/navigation.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::VelocityObstacle;
using msg::VelocityObstacles;

constexpr std::size_t kMax = VelocityObstacles::kMaxObstacles;

// Copies `obs` into the next slot; the collection is held for writing first.
PyObject* add_obstacle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"obs"};
    static const ArgSpec sig("VelocityObstacles.add_obstacle()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    VelocityObstacle obs{};
    if (!arg_record(a[0], PyVelocityObstacle, &obs, "obs")) return nullptr;
    VelocityObstacles& all = value_of<VelocityObstacles>(self);
    if (all.count >= kMax) {
        PyErr_SetString(PyExc_OverflowError, "max 32 velocity obstacles");
        return nullptr;
    }
    all.obstacles[all.count] = obs;
    ++all.count;
    Py_RETURN_NONE;
}

PyObject* get_obstacles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("VelocityObstacles.get_obstacles()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const VelocityObstacles& all = value_of<VelocityObstacles>(self);
    return entries_list(PyVelocityObstacle, all.obstacles, all.count);
}

const VelocityObstacles kDefaults{};

const Field kFields[] = {
    {"count", u8(), offsetof(VelocityObstacles, count), Access::ReadOnly, "v", "Obstacles in use"},
    {"timestamp_ns", u64(), offsetof(VelocityObstacles, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

const ReprArg kRepr[] = {
    {offsetof(VelocityObstacles, count), u8()},
};

const PyMethodDef kMethods[] = {
    method("add_obstacle", add_obstacle, "add_obstacle($self, obs)\n--\n\nAppend a copy of a VelocityObstacle."),
    method("get_obstacles", get_obstacles,
           "get_obstacles($self)\n--\n\nCopies of the obstacles in use, in insertion order."),
};

}  // namespace

const MsgClass PyVelocityObstacles{
    .record = record_info<VelocityObstacles>(),
    .doc = "VelocityObstacles()\n--\n\n",
    .topic_name = "velocity_obstacles",
    .defaults = &kDefaults,
    .fields = kFields,
    .repr_template = "VelocityObstacles({} obstacles)",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
