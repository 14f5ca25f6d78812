// Liveness and load messages: Heartbeat (a named node's sequence, alive flag
// and uptime), NodeHeartbeat (state, health, tick figures and a heartbeat time
// in whole seconds) and ResourceUsage (CPU, memory, disk, network and threads,
// with threshold tests in single precision). All compare by identity.
//
// Heartbeat and ResourceUsage read the clock strictly: a clock before the
// UNIX epoch fails their stamps. NodeHeartbeat never fails on the clock.
#include <cmath>

#include "messages/diagnostics.hpp"
#include "python/messages/msg_classes.hpp"
#include "python/messages/msg_clock.hpp"

namespace tavik::py {
namespace {

using msg::Heartbeat;
using msg::NodeHeartbeat;
using msg::ResourceUsage;

// The stamp argument when non-zero, else the current time; the clock is read
// in either case, so a clock before the epoch fails even with a stamp given.
int stamp_unless_given(std::uint64_t* stamp) {
    std::uint64_t now = 0;
    // -1 reports the failure to the finish hook that called this.
    if (!stamp_now_strict(&now)) return -1;
    // Worked case: a stamp of 0 becomes now, while a given stamp of 5 stays 5.
    if (*stamp == 0) *stamp = now;
    return 0;
}

// ---- Heartbeat ----------------------------------------------------------------------------

int heartbeat_finish(void* record, std::uint64_t) {
    // Finish hook for Heartbeat, run with the constructed record; the second argument is unused.
    return stamp_unless_given(&static_cast<Heartbeat*>(record)->timestamp_ns);
}

// Changes self in place with a new uptime, the next sequence number and a fresh stamp, then
// returns None.
PyObject* heartbeat_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"uptime"};
    static const ArgSpec sig("Heartbeat.update()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    double uptime = 0.0;
    // uptime is converted before the borrow is taken, so a bad argument leaves self untouched.
    if (!arg(a[0], f64(), &uptime, "uptime")) return nullptr;
    // The borrow is exclusive because the record is written; this returns nullptr if the borrow
    // can't be had.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Heartbeat& h = value_of<Heartbeat>(self);
    h.uptime = uptime;
    h.sequence += 1;  // wraps to 0 after the largest value
    std::uint64_t now = 0;
    if (!stamp_now_strict(&now)) return nullptr;  // uptime and sequence stay updated
    h.timestamp_ns = now;
    Py_RETURN_NONE;
}

// alive starts at 1. It has no constructor argument and a read-only property, and nothing in this
// file changes it, so Heartbeats built here start alive.
const Heartbeat kHeartbeatDefaults = [] {
    Heartbeat h{};
    h.alive = 1;
    return h;
}();

// The constructor takes name, id and stamp. sequence and uptime start at zero and change through
// update(), since their properties are read-only.
const Param kHeartbeatParams[] = {
    {"node_name", text(32), offsetof(Heartbeat, node_name)},
    {"node_id", u32(), offsetof(Heartbeat, node_id)},
    {"timestamp_ns", u64(), offsetof(Heartbeat, timestamp_ns)},
};

// node_name and node_id are read-only, so the constructor is the only place that sets them.
const Field kHeartbeatFields[] = {
    {"node_name", text(32), offsetof(Heartbeat, node_name), Access::ReadOnly, "v", "Node name"},
    {"node_id", u32(), offsetof(Heartbeat, node_id), Access::ReadOnly, "v", "Node identifier"},
    {"sequence", u64(), offsetof(Heartbeat, sequence), Access::ReadOnly, "v", "Heartbeat counter"},
    {"alive", boolean(), offsetof(Heartbeat, alive), Access::ReadOnly, "v", "Whether the node reports itself alive"},
    {"uptime", f64(), offsetof(Heartbeat, uptime), Access::ReadOnly, "v", "Uptime in seconds"},
    {"timestamp_ns", u64(), offsetof(Heartbeat, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Five placeholders in repr_template order: name, id, sequence, alive, uptime. The stamp is not
// shown.
const ReprArg kHeartbeatRepr[] = {
    {offsetof(Heartbeat, node_name), text(32)}, {offsetof(Heartbeat, node_id), u32()},
    {offsetof(Heartbeat, sequence), u64()},     {offsetof(Heartbeat, alive), boolean()},
    {offsetof(Heartbeat, uptime), f64()},
};

const PyMethodDef kHeartbeatMethods[] = {
    method("update", heartbeat_update,
           "update($self, uptime)\n--\n\nIncrement sequence number and update uptime."),
};

// ---- NodeHeartbeat --------------------------------------------------------------------------

PyObject* node_is_fresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"max_age_secs"};
    static const ArgSpec sig("NodeHeartbeat.is_fresh()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t max_age = 0;
    if (!arg(a[0], u64(), &max_age, "max_age_secs")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // heartbeat_timestamp holds whole seconds set by update_timestamp. A new NodeHeartbeat has 0
    // here, so its age is the full count of seconds since the epoch, and it is fresh only if
    // max_age_secs covers that.
    std::uint64_t last = value_of<NodeHeartbeat>(self).heartbeat_timestamp;
    std::uint64_t now = unix_seconds_now();  // 0 before the epoch: age 0, fresh
    // A stamp later than now counts as age 0. Worked case: now 100 and last 90 give age 10, which
    // is fresh for max_age_secs 10 and stale for 9.
    std::uint64_t age = now > last ? now - last : 0;
    return PyBool_FromLong(age <= max_age);
}

PyObject* node_update_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The signature has no parameter names, and no output array is passed.
    static const ArgSpec sig("NodeHeartbeat.update_timestamp()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    // Whole seconds, matching what is_fresh compares against; this path has no clock failure.
    value_of<NodeHeartbeat>(self).heartbeat_timestamp = unix_seconds_now();
    Py_RETURN_NONE;
}

// All zero, including both time stamps. With no finish hook, a new NodeHeartbeat stays unstamped
// until update_timestamp is called.
const NodeHeartbeat kNodeDefaults{};

// Only state and health are constructor arguments; the tick figures and error count are set
// through properties.
const Param kNodeParams[] = {
    {"state", u8(), offsetof(NodeHeartbeat, state)},
    {"health", u8(), offsetof(NodeHeartbeat, health)},
};

// last_tick_timestamp and heartbeat_timestamp are read-only; in this file only update_timestamp
// changes the latter.
const Field kNodeFields[] = {
    {"state", u8(), offsetof(NodeHeartbeat, state), Access::ReadWrite, "v", "Node state code"},
    {"health", u8(), offsetof(NodeHeartbeat, health), Access::ReadWrite, "v", "Node health code"},
    {"tick_count", u64(), offsetof(NodeHeartbeat, tick_count), Access::ReadWrite, "v", "Ticks run"},
    {"target_rate_hz", u32(), offsetof(NodeHeartbeat, target_rate_hz), Access::ReadWrite, "v",
     "Configured rate (Hz)"},
    {"actual_rate_hz", u32(), offsetof(NodeHeartbeat, actual_rate_hz), Access::ReadWrite, "v", "Measured rate (Hz)"},
    {"error_count", u32(), offsetof(NodeHeartbeat, error_count), Access::ReadWrite, "v", "Errors counted"},
    {"last_tick_timestamp", u64(), offsetof(NodeHeartbeat, last_tick_timestamp), Access::ReadOnly, "v",
     "Time of the last tick"},
    {"heartbeat_timestamp", u64(), offsetof(NodeHeartbeat, heartbeat_timestamp), Access::ReadOnly, "v",
     "Time of the last heartbeat, whole seconds since the UNIX epoch"},
};

// Three placeholders: state, health, tick_count.
const ReprArg kNodeRepr[] = {
    {offsetof(NodeHeartbeat, state), u8()},
    {offsetof(NodeHeartbeat, health), u8()},
    {offsetof(NodeHeartbeat, tick_count), u64()},
};

const PyMethodDef kNodeMethods[] = {
    method("is_fresh", node_is_fresh, "is_fresh($self, max_age_secs)\n--\n\n"),
    method("update_timestamp", node_update_timestamp,
           "update_timestamp($self)\n--\n\nUpdate the timestamp to current time."),
};

// ---- ResourceUsage --------------------------------------------------------------------------

int resources_finish(void* record, std::uint64_t) {
    // Same stamping as Heartbeat: a zero timestamp_ns argument is replaced by the current time.
    return stamp_unless_given(&static_cast<ResourceUsage*>(record)->timestamp_ns);
}

// The field compared with the threshold, both in single precision; strict, so
// equal values and NaN give False.
template <float ResourceUsage::*Figure>
PyObject* above(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float threshold = 0.0f;
    // The threshold is narrowed to float before comparing, so 90.00000001 becomes 90.0f and a
    // figure of 90.0 is not above it.
    if (!arg(a[0], f32(), &threshold, "threshold")) return nullptr;
    SharedBorrow borrow(self);
    // A shared borrow, because the record is only read.
    if (!borrow) return nullptr;
    return PyBool_FromLong(value_of<ResourceUsage>(self).*Figure > threshold);
}

// Names array shared by the three threshold methods; each wrapper keeps its own ArgSpec for its
// method name.
const char* const kThreshold[] = {"threshold"};

PyObject* is_cpu_high(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ResourceUsage.is_cpu_high()", kThreshold, 1);
    return above<&ResourceUsage::cpu_percent>(self, args, nargs, kwnames, sig);
}
PyObject* is_memory_high(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ResourceUsage.is_memory_high()", kThreshold, 1);
    return above<&ResourceUsage::memory_percent>(self, args, nargs, kwnames, sig);
}
PyObject* is_temperature_high(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("ResourceUsage.is_temperature_high()", kThreshold, 1);
    return above<&ResourceUsage::temperature>(self, args, nargs, kwnames, sig);
}

// All zero; a zero stamp here is replaced by resources_finish at construction.
const ResourceUsage kResourceDefaults{};

// The constructor takes cpu_percent, memory_bytes, memory_percent and the stamp. The disk,
// network, temperature and thread figures start at zero and are set through properties.
const Param kResourceParams[] = {
    {"cpu_percent", f32(), offsetof(ResourceUsage, cpu_percent)},
    {"memory_bytes", u64(), offsetof(ResourceUsage, memory_bytes)},
    {"memory_percent", f32(), offsetof(ResourceUsage, memory_percent)},
    {"timestamp_ns", u64(), offsetof(ResourceUsage, timestamp_ns)},
};

const Field kResourceFields[] = {
    {"cpu_percent", f32(), offsetof(ResourceUsage, cpu_percent), Access::ReadWrite, "v", "CPU use (percent)"},
    {"memory_bytes", u64(), offsetof(ResourceUsage, memory_bytes), Access::ReadWrite, "v", "Memory in use (bytes)"},
    {"memory_percent", f32(), offsetof(ResourceUsage, memory_percent), Access::ReadWrite, "v",
     "Memory use (percent)"},
    {"disk_bytes", u64(), offsetof(ResourceUsage, disk_bytes), Access::ReadWrite, "v", "Disk in use (bytes)"},
    {"disk_percent", f32(), offsetof(ResourceUsage, disk_percent), Access::ReadWrite, "v", "Disk use (percent)"},
    {"network_tx_bytes", u64(), offsetof(ResourceUsage, network_tx_bytes), Access::ReadWrite, "v", "Bytes sent"},
    {"network_rx_bytes", u64(), offsetof(ResourceUsage, network_rx_bytes), Access::ReadWrite, "v",
     "Bytes received"},
    {"temperature", f32(), offsetof(ResourceUsage, temperature), Access::ReadWrite, "v", "Temperature"},
    {"thread_count", u32(), offsetof(ResourceUsage, thread_count), Access::ReadWrite, "v", "Threads"},
    {"timestamp_ns", u64(), offsetof(ResourceUsage, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Four placeholders: CPU percent, memory percent, thread count and stamp.
const ReprArg kResourceRepr[] = {
    {offsetof(ResourceUsage, cpu_percent), f32()},
    {offsetof(ResourceUsage, memory_percent), f32()},
    {offsetof(ResourceUsage, thread_count), u32()},
    {offsetof(ResourceUsage, timestamp_ns), u64()},
};

const PyMethodDef kResourceMethods[] = {
    method("is_cpu_high", is_cpu_high,
           "is_cpu_high($self, threshold)\n--\n\nCheck if CPU usage exceeds the given threshold percentage."),
    method("is_memory_high", is_memory_high,
           "is_memory_high($self, threshold)\n--\n\nCheck if memory usage exceeds the given threshold percentage."),
    method("is_temperature_high", is_temperature_high,
           "is_temperature_high($self, threshold)\n--\n\nCheck if temperature exceeds the given threshold."),
};

}  // namespace

// heartbeat_finish makes construction read the clock even when timestamp_ns is given.
const MsgClass PyHeartbeat{
    .record = record_info<Heartbeat>(),
    .doc = "Heartbeat(node_name=\"\", node_id=0, timestamp_ns=0)\n--\n\nSystem heartbeat message\n\n"
           "Stamped with the current time unless timestamp_ns is given (non-zero).",
    .topic_name = "heartbeat",
    .defaults = &kHeartbeatDefaults,
    .params = kHeartbeatParams,
    .finish = heartbeat_finish,
    .fields = kHeartbeatFields,
    .repr_template = "Heartbeat(node='{}', id={}, seq={}, alive={}, uptime={:.1}s)",
    .repr_args = kHeartbeatRepr,
    .methods = kHeartbeatMethods,
};

// There is no finish hook, so construction never reads the clock.
const MsgClass PyNodeHeartbeat{
    .record = record_info<NodeHeartbeat>(),
    .doc = "NodeHeartbeat(state=0, health=0)\n--\n\n",
    .topic_name = "node_heartbeat",
    .defaults = &kNodeDefaults,
    .params = kNodeParams,
    .fields = kNodeFields,
    .repr_template = "NodeHeartbeat(state={}, health={}, ticks={})",
    .repr_args = kNodeRepr,
    .methods = kNodeMethods,
};

// resources_finish stamps a zero timestamp_ns at construction and fails if the clock is before the
// epoch.
const MsgClass PyResourceUsage{
    .record = record_info<ResourceUsage>(),
    .doc = "ResourceUsage(cpu_percent=0.0, memory_bytes=0, memory_percent=0.0, timestamp_ns=0)\n--\n\n"
           "System resource usage message\n\n"
           "Stamped with the current time unless timestamp_ns is given (non-zero).",
    .topic_name = "resources",
    .defaults = &kResourceDefaults,
    .params = kResourceParams,
    .finish = resources_finish,
    .fields = kResourceFields,
    .repr_template = "ResourceUsage(cpu={:.1}%, mem={:.1}%, threads={}, timestamp_ns={})",
    .repr_args = kResourceRepr,
    .methods = kResourceMethods,
};

}  // namespace tavik::py
