// VelocityObstacles: up to 32 moving obstacles in one message. A value
// received from elsewhere may carry a count above 32: reads stop at the 32
// slots of the record.
#include <algorithm>

#include "messages/navigation.hpp"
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
    std::size_t n = std::min<std::size_t>(all.count, kMax);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = wrap(PyVelocityObstacle, all.obstacles[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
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
