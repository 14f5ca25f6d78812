// The Python node classes: NodeInfo (a node's view of its own bookkeeping
// record) and NodeState (a lifecycle state named by a lower-case text), and
// what the scheduler bindings and the topic layer use of them.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log_entry.hpp"
#include "core/node_info.hpp"
#include "core/run_flag.hpp"
#include "python/kit/guarded.hpp"
#include "python/kit/value_class.hpp"

namespace tavik::py {

using Flag = std::shared_ptr<std::atomic<bool>>;
// A node's record shared by a node adapter and the NodeInfo objects over it.
using NodeRecord = std::shared_ptr<Guarded<NodeInfo>>;

// What a NodeInfo object holds: the record and, for a node of a scheduler,
// that scheduler's running flag.
struct NodeInfoValue {
    NodeRecord record;
    RunningFlag running;
};

extern const ValueClass kNodeInfo;
extern const ValueClass kNodeState;

// A new NodeInfo object over `record`; nullptr with the error set.
PyObject* make_node_info(NodeRecord record, RunningFlag running);

// The Python name of a core state ("uninitialized", ..., "crashed").
const char* state_name(NodeState::Kind kind) noexcept;

// A new NodeState object holding `name`; nullptr with the error set.
PyObject* make_node_state(std::string_view name);

// The topic layer's report of a publish or receipt to a node whose `info` is
// a NodeInfo object: one entry on the log ring, as log_pub/log_sub make it.
// Never fails; a poisoned record takes no entry.
void log_ipc_to(PyObject* info, LogType type, const std::string& topic, std::string&& summary,
                std::uint64_t ipc_ns) noexcept;

inline bool is_node_info(PyObject* o) { return is_value_instance(o, kNodeInfo); }

}  // namespace tavik::py
