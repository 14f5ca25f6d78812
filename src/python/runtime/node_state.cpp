// NodeState: a node lifecycle state named by its lower-case text. Any text is
// accepted; equal names compare equal; states have no order and no hash.
#include <fmt/format.h>

#include "python/runtime/node.hpp"

namespace tavik::py {
namespace {

// Takes exactly one argument, `name`, by position or keyword, and boxes its text as given. The
// text is not checked against the class constants, so NodeState("paused") is a valid state.
// Returns nullptr if argument matching or the text conversion fails.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"name"};
    static const ArgSpec sig("NodeState.__new__()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    std::string name;
    if (!arg_string(a[0], &name, "name")) return nullptr;
    return box(kNodeState, std::move(name));
}

PyObject* get_name(const std::string& name) { return str_result(name); }
// Quotes the name as written, e.g. NodeState('running'). A quote inside the name is not escaped.
PyObject* repr(const std::string& name) { return str_result(fmt::format("NodeState('{}')", name)); }

// Answers only == and != between two NodeState values, comparing their boxed names.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    // != is derived from ==, so the two can never disagree. PyObject_RichCompareBool treats
    // identical objects as equal before calling back, and a result below zero carries the raised
    // error on.
    if (op == Py_NE) {
        const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
        if (eq < 0) return nullptr;
        return PyBool_FromLong(!eq);
    }
    // Ordering operators, and comparisons with any other type, return NotImplemented. Python then
    // tries the other operand: == against a str ends up False, and < raises TypeError.
    if (op != Py_EQ || !is_value_instance(other, kNodeState)) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong(unbox<std::string>(self) == unbox<std::string>(other));
}

// Read-only `name` property: its setter is null, so assigning to it raises.
const PyGetSetDef kGetSet[] = {{"name", value_getter<std::string, get_name>, nullptr, nullptr, nullptr}};

// Maps attribute names to state texts. The texts are the same ones state_name returns for the
// core's kinds.
const ClassConstant kConstants[] = {
    {"UNINITIALIZED", "uninitialized"}, {"INITIALIZING", "initializing"}, {"RUNNING", "running"},
    {"STOPPING", "stopping"},           {"STOPPED", "stopped"},           {"ERROR", "error"},
    {"CRASHED", "crashed"},
};

// The state's str() is its bare name, e.g. "running", while repr() wraps it in NodeState('...').
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(value_slot<std::string, repr>)},
    {Py_tp_str, reinterpret_cast<void*>(value_slot<std::string, get_name>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    // Defining equality without a hash leaves instances unhashable.
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
};

}  // namespace

// Registers the class under the module name "tavik._tavik" and attaches the constants. It gets the
// constructor and the getter table but no method table.
const ValueClass kNodeState = with_constants(
    in_module(value_class<std::string>("NodeState",
                                       "NodeState(name)\n--\n\n"
                                       "A node's lifecycle state, one of the class's constants (RUNNING, STOPPED, ...).",
                                       construct,
                                       {}, kGetSet, kSlots),
              "tavik._tavik"),
    kConstants);

// Converts the core's enum to the lower-case text used by the constants.
const char* state_name(NodeState::Kind kind) noexcept {
    switch (kind) {
        case NodeState::Kind::Uninitialized: return "uninitialized";
        case NodeState::Kind::Initializing: return "initializing";
        case NodeState::Kind::Running: return "running";
        case NodeState::Kind::Stopping: return "stopping";
        case NodeState::Kind::Stopped: return "stopped";
        case NodeState::Kind::Error: return "error";
        case NodeState::Kind::Crashed: return "crashed";
    }
    // Reached only for a value outside the listed enumerators, for example one cast from an
    // out-of-range integer.
    return "unknown";
}

// Copies the view into a std::string that the new object owns, so the caller's buffer need not
// outlive the call.
PyObject* make_node_state(std::string_view name) { return box(kNodeState, std::string(name)); }

}  // namespace tavik::py
