// The Python class `Topic`: construction from a message class or a type key,
// identity members, the send and receive methods, counters and statistics.
// The per-kind work is in the kind tables (topic_ops.hpp).
#include "python/topic/topic.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "core/run_flag.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/runtime/run_stop_raise.hpp"
#include "python/topic/release_at_exit.hpp"
#include "python/topic/topic_kind.hpp"
#include "python/topic/topic_ops.hpp"
#include "python/topic/topic_timeout.hpp"
#include "topic/mono_time.hpp"
#include "topic/topic.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

constexpr std::uint64_t kDefaultCapacity = 1024;
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 31;

constexpr const char* kPoisonedText = "Topic lock poisoned: poisoned lock: another task failed inside";
constexpr const char* kLatestRefused =
    "read_latest() not supported for this type (requires fixed-size POD). Use recv() instead.";
// A pool-backed descriptor is of fixed size, but the newest one read without
// consuming it would name a slot that nothing keeps for the reader.
constexpr const char* kPoolLatestRefused =
    "read_latest() not supported for this type (requires fixed-size POD). Use recv() instead. The messages of {} "
    "topics live in a shared-memory pool and travel as descriptors, which stay valid only while the receiver "
    "holds a reference that recv() takes. To get the newest message, call recv() until it returns None and keep "
    "the last one.";

// A received message whose log step was cut short (Ctrl+C or SystemExit
// raised in the node's log_sub): already taken from the ring, it is handed
// over by the object's next receive, with the summary its log step needs.
struct HeldMessage {
    PyObject* message;  // a reference of its own; as taken for a kind with `decode`
    std::string summary;
};

struct TopicObject {
    PyObject_HEAD
    std::uint8_t kind;
    CellRef cell;
    std::string name;
    std::optional<std::string> endpoint;
    bool is_network;
    // Oldest first; touched only with the interpreter lock held.
    std::deque<HeldMessage> held;
};

TopicObject* as_topic(PyObject* o) { return reinterpret_cast<TopicObject*>(o); }

// ---- construction ------------------------------------------------------------------

std::optional<std::string> utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return std::nullopt;
    return std::string(p, static_cast<std::size_t>(n));
}

// The text of a str attribute, nothing when `o` lacks it (the lookup's
// ordinary error is dropped); false with the error set when it is not a str,
// or when the look-up ran the program's code and that asked to end.
bool str_attribute(PyObject* o, const char* attr, std::optional<std::string>& out) {
    PyObject* v = PyObject_GetAttrString(o, attr);
    if (!v) {
        out.reset();
        return clear_ordinary_error();
    }
    if (!PyUnicode_Check(v)) {
        not_an_instance(v, "str");
        Py_DECREF(v);
        return false;
    }
    out = utf8_of(v);
    Py_DECREF(v);
    return out.has_value();
}

std::optional<std::string> lower_case(const std::string& key) {
    PyObject* s = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    if (!s) return std::nullopt;
    PyObject* lower = PyObject_CallMethod(s, "lower", nullptr);
    Py_DECREF(s);
    if (!lower) return std::nullopt;
    auto out = utf8_of(lower);
    Py_DECREF(lower);
    return out;
}

// False (the error set) when a warning hook of the program asked to end.
bool warn_endpoint_host(const std::string& endpoint, std::string_view host) {
    std::string text = fmt::format(
        "Topic endpoint '{}' names the host '{}', which is ignored: this topic is local shared memory only, "
        "and messages meant for other machines are silently dropped. Replication across the network is not "
        "available in this build; remove the '@' and the host from the endpoint to make the local-only "
        "behaviour explicit.",
        sys::escape_control_chars(endpoint), sys::escape_control_chars(host));
    if (text.find('\0') != std::string::npos) text = "topic endpoint host ignored";
    // A warning turned into an error does not stop the construction.
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0 || clear_ordinary_error();
}

void raise_creation_error(const std::string& name, const TavikError& e, bool network_text) {
    const std::string core = e.to_string();
    if (network_text) {
        raise_text(PyExc_RuntimeError, fmt::format("Failed to create network Topic: {}", core));
    } else {
        // A refused name or capacity, or a topic file of another type, says
        // what is wrong; a failure of the shared memory itself gets what to do
        // about the cause it met (the open-files or address-space limit, the
        // room in /dev/shm, a permission), or the list of usual reasons. The
        // names in it are escaped, so its lines (a type mismatch's) are the
        // runtime's own and stay lines.
        const std::string text = with_advice(
            fmt::format("Failed to create Topic '{}': {}", sys::escape_control_chars(name), core),
            resource_advice_for(e));
        raise_lines(PyExc_RuntimeError, text);
    }
}

PyObject* topic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"msg_type", "capacity", "endpoint"};
    static const ArgSpec kSpec("Topic.__new__()", kNames, 1);
    PyObject* a[3];
    if (!match_args(kSpec, args, kwargs, a)) return nullptr;
    PyObject* msg_type = a[0];

    std::uint64_t capacity = kDefaultCapacity;
    if (a[1] && a[1] != Py_None && !convert_arg(a[1], u64(), &capacity, "capacity")) return nullptr;
    std::optional<std::string> endpoint;
    if (a[2] && a[2] != Py_None) {
        if (!PyUnicode_Check(a[2])) {
            not_an_instance(a[2], "str");
            add_param_note("endpoint");
            return nullptr;
        }
        endpoint = utf8_of(a[2]);
        if (!endpoint) return nullptr;
    }

    // The type key: the class's __name__, or the string itself.
    std::optional<std::string> key;
    if (!str_attribute(msg_type, "__name__", key)) return nullptr;
    if (!key) {
        if (!PyUnicode_Check(msg_type)) {
            PyErr_SetString(PyExc_TypeError,
                            "Topic() requires a message type or topic string.\n"
                            "Common types: CmdVel, Pose2D, Pose3D, Twist, Imu, Odometry, LaserScan, JointState, "
                            "Image, PointCloud, DepthImage, NavGoal, Heartbeat, MotorCommand, ServoCommand, "
                            "Detection, WrenchStamped, BatteryState.\n"
                            "Usage: Topic(CmdVel) or Topic(CmdVel, capacity=2048) or Topic(\"my_topic\")");
            return nullptr;
        }
        key = utf8_of(msg_type);
        if (!key) return nullptr;
    }
    std::optional<std::string> default_name;
    if (!str_attribute(msg_type, "__topic_name__", default_name)) return nullptr;
    if (!default_name) {
        default_name = lower_case(*key);
        if (!default_name) return nullptr;
    }
    const std::string name = endpoint ? *endpoint : *default_name;
    if (endpoint) {
        const auto at = endpoint->find('@');
        if (at != std::string::npos && !warn_endpoint_host(*endpoint, std::string_view(*endpoint).substr(at + 1)))
            return nullptr;
    }

    std::uint8_t kind = kKindGeneric;
    if (auto typed = typed_kind_of_key(*key)) {
        kind = *typed;
    } else if (auto pool = pool_kind_of_key(*key)) {
        kind = *pool;
    }

    const auto at = name.find('@');
    const bool network_text = at != std::string::npos;
    const std::string shm_name = network_text ? name.substr(0, at) : name;
    if (capacity > kMaxCapacity) {
        // Only the low 32 bits would reach the ring: refuse instead.
        TavikError e = ValidationError::Other{
            fmt::format("Topic capacity {} exceeds maximum ({})", capacity, kMaxCapacity)};
        raise_creation_error(name, e, network_text);
        add_param_note("capacity");
        return nullptr;
    }
    // A name the shared memory cannot hold is the argument's fault, which the
    // error names, not a failure of the shared memory.
    if (auto checked = check_topic_name(shm_name); !checked.ok()) {
        raise_creation_error(name, checked.error(), network_text);
        add_param_note(endpoint ? "endpoint" : "msg_type");
        return nullptr;
    }
    const KindOps* ops = kind_ops(kind);
    std::optional<TResult<CellRef>> opened;
    try {
        opened.emplace(ops->open(shm_name, static_cast<std::uint32_t>(capacity)));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    TResult<CellRef>& cell = *opened;
    if (!cell.ok()) {
        raise_creation_error(name, cell.error(), network_text);
        return nullptr;
    }
    try {
        note_topic_cell(cell.value());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }

    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    TopicObject* t = as_topic(self);
    try {
        t->kind = kind;
        new (&t->cell) CellRef(std::move(cell).value());
        new (&t->name) std::string(name);
        new (&t->endpoint) std::optional<std::string>(std::move(endpoint));
        t->is_network = false;
        new (&t->held) std::deque<HeldMessage>();
    } catch (const std::bad_alloc&) {
        // Unreachable in practice; the object is not handed out.
        Py_TYPE(self)->tp_free(self);
        return PyErr_NoMemory();
    }
    return self;
}

void topic_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    TopicObject* t = as_topic(self);
    for (HeldMessage& h : t->held) Py_DECREF(h.message);
    t->held.~deque();
    t->cell.~CellRef();  // the handle closes with the last in-flight call
    t->name.~basic_string();
    t->endpoint.~optional();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- identity ----------------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) {
    const std::string& n = as_topic(self)->name;
    return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
}

PyObject* get_endpoint(PyObject* self, void*) {
    const auto& e = as_topic(self)->endpoint;
    if (!e) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(e->data(), static_cast<Py_ssize_t>(e->size()));
}

PyObject* get_is_network(PyObject* self, void*) { return PyBool_FromLong(as_topic(self)->is_network); }

PyObject* is_generic(PyObject* self, PyObject*) { return PyBool_FromLong(as_topic(self)->kind == kKindGeneric); }

// True, with RuntimeError set, for a topic object this process inherited
// through fork(): its handle (ring position, participant slot, a mutex that
// may be held by a thread of the parent) belongs to the parent.
bool refuse_inherited(TopicObject* t) {
    const TopicCell& cell = *t->cell;
    if (cell.opened_here()) return false;
    // Its pid means that process only in the namespace it was read in (one
    // that cannot be read, 0, is taken for this one).
    const uint32_t here = sys::own_pid_namespace();
    const bool same_namespace = cell.opener_pid_namespace == here || cell.opener_pid_namespace == 0 || here == 0;
    raise_text(PyExc_RuntimeError,
               fmt::format("Topic '{}' was opened by process {}{} and cannot be used in this process (a child "
                           "created by fork()): create a new Topic in the child",
                           t->name, cell.opener_pid, same_namespace ? "" : " of another pid namespace"));
    return true;
}

// ---- counters ----------------------------------------------------------------------

const char* backend_name(std::uint8_t mode) {
    switch (mode) {
        case 6: return "PodShm";
        case 7: return "MpscShm";
        case 8: return "SpmcShm";
        case 9: return "SpscShm";
        case 10:
        case 11: return "FanoutShm";
        default: return "Unknown";
    }
}

// "" when the lock is poisoned or the object was inherited through fork().
std::string backend_text(TopicObject* t) {
    if (!t->cell->opened_here()) return "";
    auto mode = run_query(*t->cell, [](TopicCell& c) {
        return c.handle().ring().header().backend_mode.load(std::memory_order_acquire);
    });
    return mode ? backend_name(*mode) : "";
}

PyObject* get_backend_type(PyObject* self, void*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    return PyUnicode_FromString(backend_text(as_topic(self)).c_str());
}

// A count is right when asked: the places of processes that have ended by
// then are taken back first, whatever their lease and however recently
// another participant looked (a scan of the 16 places, each holder of this
// pid namespace judged by its pid and start stamp).
std::uint32_t participant_count(TopicObject* t, bool publishers) {
    auto n = run_query(*t->cell, [publishers](TopicCell& c) {
        TopicHeader& h = c.handle().ring().header();
        h.reap_ended_participants_now(monotonic_ms());
        return publishers ? h.publisher_count.load(std::memory_order_acquire) : h.subscriber_places();
    });
    return n.value_or(0);
}

PyObject* pub_count(PyObject* self, PyObject*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    return PyLong_FromUnsignedLong(participant_count(as_topic(self), true));
}
PyObject* sub_count(PyObject* self, PyObject*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    return PyLong_FromUnsignedLong(participant_count(as_topic(self), false));
}

PyObject* pending_count(PyObject* self, PyObject*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    auto n = run_query(*as_topic(self)->cell, [](TopicCell& c) { return c.pending_count(); });
    return PyLong_FromUnsignedLongLong(n.value_or(0));
}

std::optional<std::uint64_t> missed(TopicObject* t) {
    return run_query(*t->cell, [](TopicCell& c) { return c.handle().missed_count(); });
}

std::optional<std::uint64_t> dropped(TopicObject* t) {
    return run_query(*t->cell,
                     [](TopicCell& c) { return c.handle().ring().metrics().send_failures.load(std::memory_order_relaxed); });
}

PyObject* raise_poisoned_query() {
    PyErr_SetString(PyExc_RuntimeError, kPoisonedText);
    return nullptr;
}

PyObject* missed_count(PyObject* self, PyObject*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    auto n = missed(as_topic(self));
    return n ? PyLong_FromUnsignedLongLong(*n) : raise_poisoned_query();
}

PyObject* dropped_count(PyObject* self, PyObject*) {
    if (refuse_inherited(as_topic(self))) return nullptr;
    auto n = dropped(as_topic(self));
    return n ? PyLong_FromUnsignedLongLong(*n) : raise_poisoned_query();
}

PyObject* stats(PyObject* self, PyObject*) {
    TopicObject* t = as_topic(self);
    if (refuse_inherited(t)) return nullptr;
    struct Counters {
        std::uint64_t sent, received, send_failures, recv_failures;
    };
    auto counters = run_query(*t->cell, [](TopicCell& c) {
        const RingTopic& ring = c.handle().ring();
        const TopicMetrics& m = ring.metrics();
        return Counters{ring.local().messages_sent, ring.local().messages_received,
                        m.send_failures.load(std::memory_order_relaxed), m.recv_failures.load(std::memory_order_relaxed)};
    });
    if (!counters) return raise_poisoned_query();
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    auto fail = [d]() -> PyObject* {
        Py_DECREF(d);
        return nullptr;
    };
    if (!dict_put_u64(d, "messages_sent", counters->sent) ||
        !dict_put_u64(d, "messages_received", counters->received) ||
        !dict_put_u64(d, "send_failures", counters->send_failures) ||
        !dict_put_u64(d, "recv_failures", counters->recv_failures))
        return fail();
    auto m = missed(t);
    if (!m) {
        Py_DECREF(d);
        return raise_poisoned_query();
    }
    if (!dict_put_u64(d, "missed_count", *m)) return fail();
    auto dr = dropped(t);
    if (!dr) {
        Py_DECREF(d);
        return raise_poisoned_query();
    }
    if (!dict_put_u64(d, "dropped_count", *dr)) return fail();
    if (PyDict_SetItemString(d, "is_network", t->is_network ? Py_True : Py_False) != 0) return fail();
    PyObject* backend = PyUnicode_FromString(backend_text(t).c_str());
    if (!backend) return fail();
    const int rc = PyDict_SetItemString(d, "backend", backend);
    Py_DECREF(backend);
    if (rc != 0) return fail();
    return d;
}

PyObject* topic_repr(PyObject* self) {
    TopicObject* t = as_topic(self);
    const std::string text = fmt::format("Topic(name='{}', backend='{}')", t->name, backend_text(t));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- send and receive --------------------------------------------------------------

// Runs one operation; a C++ failure outside the topic mutex (an allocation
// for a summary or a payload) becomes a Python error instead of crossing
// the interpreter's frames.
template <class R, class F>
R guarded(R failed, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal(e.what());
    }
    return failed;
}

PyObject* node_or_null(PyObject* node) { return node && node != Py_None ? node : nullptr; }

// The kind table of a topic object; the constructor admits no other kinds.
const KindOps* ops_of(TopicObject* t) {
    const KindOps* ops = kind_ops(t->kind);
    if (!ops) PyErr_SetString(PyExc_NotImplementedError, "this topic kind is not available in this build");
    return ops;
}

PyObject* send_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, SendMode mode,
                    const ArgSpec& sig) {
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    TopicObject* t = as_topic(self);
    if (refuse_inherited(t)) return nullptr;
    PyObject* node = node_or_null(a[1]);
    const std::uint64_t start = node ? now_ns() : 0;  // the IPC time is only reported to a node
    const KindOps* ops = ops_of(t);
    if (!ops) return nullptr;
    TopicRef ref{t->cell, t->name};
    const int placed =
        guarded(-1, [&] { return ops->send(ref, a[0], node, mode, std::chrono::nanoseconds{0}, start); });
    if (placed < 0) return nullptr;
    return PyBool_FromLong(placed);
}

PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"message", "node"};
    static const ArgSpec kSpec("Topic.send()", kNames, 1);
    return send_with(self, args, nargs, kwnames, SendMode::Lossy, kSpec);
}

PyObject* try_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"message", "node"};
    static const ArgSpec kSpec("Topic.try_send()", kNames, 1);
    return send_with(self, args, nargs, kwnames, SendMode::Try, kSpec);
}

PyObject* send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"message", "timeout_s", "node"};
    static const ArgSpec kSpec("Topic.send_blocking()", kNames, 2);
    PyObject* a[3];
    if (!match_args(kSpec, args, nargs, kwnames, a)) return nullptr;
    TopicObject* t = as_topic(self);
    double seconds = 0.0;
    if (!convert_arg(a[1], f64(), &seconds, "timeout_s")) return nullptr;
    PyObject* node = node_or_null(a[2]);
    const std::uint64_t start = now_ns();
    if (!timeout_valid(seconds)) {
        // Plain decimals, never an exponent: 1e20 as a 1 and twenty zeros.
        const std::string shown = display_float(seconds);
        PyErr_Format(PyExc_ValueError, "timeout_s must be a finite, non-negative number of seconds (got %s)",
                     shown.c_str());
        return nullptr;
    }
    const std::chrono::nanoseconds timeout = timeout_duration(seconds);
    if (refuse_inherited(t)) return nullptr;
    const KindOps* ops = ops_of(t);
    if (!ops) return nullptr;
    TopicRef ref{t->cell, t->name};
    const int placed =
        guarded(-1, [&] { return ops->send(ref, a[0], node, SendMode::Blocking, timeout, start); });
    if (placed < 0) return nullptr;
    if (placed == 1) Py_RETURN_NONE;
    const std::uint64_t elapsed = ipc_since(start);
    // A wait its run's stop ended before the timeout says so: the tick that
    // waited is cut short by the stop, not failed, when it lets this out.
    const bool stopped = placed != kNoBlockingPath && elapsed < static_cast<std::uint64_t>(timeout.count()) &&
                         TickStopScope::run_told_to_stop();
    const TavikError e = TimeoutError{fmt::format("send_blocking on topic {}", t->name),
                                      std::chrono::nanoseconds{static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(elapsed, INT64_MAX))},
                                      timeout,
                                      stopped ? "The run this node ticks in was told to stop (Ctrl+C, SIGTERM, stop() "
                                                "or its time limit): the wait ended there, the message not sent."
                                              : ""};
    std::string text = exception_message(e);
    // A topic with several subscribers never waits for room (its ring is
    // never full): said after the timeout's own text, for every call alike.
    if (placed == kNoBlockingPath)
        text += fmt::format(
            "\n  detail: topic '{}' has several subscribers, and in that mode (broadcast for a fixed-size class, "
            "fan-out for a serialized one) send_blocking has no blocking send: nothing was sent. Use send() or "
            "try_send(), which place the message at once, writing over the oldest one a subscriber has not read",
            sys::escape_control_chars(t->name));
    raise_text(exception_class_for(e), text);
    if (stopped) keep_run_stop_raise();
    return nullptr;
}

// The value of a message the kind's receive handed over as taken (`taken`,
// whose reference this takes): decoded by a kind that reports before it
// decodes, else `taken` itself.
PyObject* decoded(const KindOps& ops, PyObject* taken) {
    if (!ops.decode) return taken;
    PyObject* value = ops.decode(taken);
    Py_DECREF(taken);
    return value;
}

// One receive of a topic object: a message held back by an earlier call
// first, else the kind's receive; then, with a node, the log step, and the
// decoding of a kind that decodes after it (a message that fails to decode
// has been reported, and is consumed). A log step that the node's code cuts
// short (Ctrl+C or SystemExit in its log_sub) raises that, and the message,
// which the ring has given up already, is held, undecoded, for the object's
// next receive (reported then, to that call's node: a report cut short is
// made again, a finished one never): none is lost, none handed over twice.
PyObject* receive_message(TopicObject* t, const KindOps& ops, PyObject* node, std::uint64_t start) {
    // A receive that names no node has no log step to be cut short, and
    // with no message waiting on this object it is the ring's own receive:
    // the common polling path, kept as short as the ring's.
    if (!node && t->held.empty()) {
        TopicRef ref{t->cell, t->name};
        return ops.recv(ref, nullptr, 0);
    }
    nb::object message;
    Receipt receipt;
    const bool was_held = !t->held.empty();
    if (was_held) {
        message = nb::steal(t->held.front().message);
        receipt.summary = std::move(t->held.front().summary);
        t->held.pop_front();
        if (node) receipt.ipc_ns = ipc_since(start);
    } else {
        // Reached with a node only (above): the message comes as taken.
        TopicRef ref{t->cell, t->name};
        message = nb::steal(ops.recv(ref, &receipt, start));
        if (!message || message.is_none()) return message.release().ptr();
    }
    if (!node) return decoded(ops, message.release().ptr());
    std::string summary = receipt.summary;  // kept for a log step cut short
    if (log_ipc_event(node, t->name, std::move(receipt.summary), receipt.ipc_ns, "log_sub"))
        return decoded(ops, message.release().ptr());
    // The call raises what the node's code raised; the message waits. (One
    // taken off the ring meanwhile by this object on another thread went to
    // the back: it came after the held ones.)
    try {
        HeldMessage kept{message.ptr(), std::move(summary)};
        if (was_held) {
            t->held.push_front(std::move(kept));
        } else {
            t->held.push_back(std::move(kept));
        }
        (void)message.release();
    } catch (const std::bad_alloc&) {
        // No memory to keep it: lost, as a message whose object cannot be made.
    }
    return nullptr;
}

PyObject* recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"node"};
    static const ArgSpec kSpec("Topic.recv()", kNames, 0);
    PyObject* a[1];
    if (!match_args(kSpec, args, nargs, kwnames, a)) return nullptr;
    TopicObject* t = as_topic(self);
    if (refuse_inherited(t)) return nullptr;
    PyObject* node = node_or_null(a[0]);
    const std::uint64_t start = node ? now_ns() : 0;  // the IPC time is only reported to a node
    const KindOps* ops = ops_of(t);
    if (!ops) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return receive_message(t, *ops, node, start); });
}

PyObject* try_recv(PyObject* self, PyObject*) {
    TopicObject* t = as_topic(self);
    if (refuse_inherited(t)) return nullptr;
    const KindOps* ops = ops_of(t);
    if (!ops) return nullptr;
    return guarded<PyObject*>(nullptr, [&] { return receive_message(t, *ops, nullptr, 0); });
}

PyObject* read_latest(PyObject* self, PyObject*) {
    TopicObject* t = as_topic(self);
    const KindOps* ops = kind_ops(t->kind);
    if (!ops || !ops->read_latest) {
        const char* pool_kind = t->kind == kKindImage        ? "Image"
                                : t->kind == kKindPointCloud ? "PointCloud"
                                : t->kind == kKindDepthImage ? "DepthImage"
                                : t->kind == kKindTensor     ? "Tensor"
                                                             : nullptr;
        if (pool_kind == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, kLatestRefused);
        } else {
            raise_text(PyExc_RuntimeError, fmt::format(fmt::runtime(kPoolLatestRefused), pool_kind));
        }
        return nullptr;
    }
    if (refuse_inherited(t)) return nullptr;
    TopicRef ref{t->cell, t->name};
    return guarded<PyObject*>(nullptr, [&] { return ops->read_latest(ref); });
}

// ---- the type ----------------------------------------------------------------------

PyMethodDef kMethods[] = {
    method("send", send,
           "send($self, message, node=None)\n--\n\n"
           "Send a message (type must match Topic's type)\n\n"
           "Always answers True: a message that the ring cannot take is dropped and counted\n"
           "(see dropped_count()). With a node, the send is reported to node.info.log_pub\n"
           "(a KeyboardInterrupt or SystemExit raised there comes out of the call, the message sent).\n"
           "Raises RuntimeError, naming the cause, when the topic cannot open what its first\n"
           "send needs (the fan-out region of a topic in fan-out mode, at the open-files limit, say),\n"
           "and, nothing sent, when this Topic needs a participant place and none is free (16 per\n"
           "topic, one for each Topic that sends or receives); each later call tries again."),
    method("try_send", try_send,
           "try_send($self, message, node=None)\n--\n\n"
           "Try to send a message, reporting whether it was actually published.\n\n"
           "One attempt, which never waits. On a topic with one subscriber or none: True when\n"
           "the ring took the message, False when it was full (nothing is sent or counted). On a\n"
           "topic with several subscribers (broadcast for a fixed-size class, fan-out for a\n"
           "serialized one) the ring is never full: True, the message written over the oldest\n"
           "one, which each subscriber that had not read it counts in its missed_count().\n"
           "Raises RuntimeError, nothing sent, when this Topic needs a participant place and none\n"
           "is free (16 per topic); each later call tries again."),
    method("send_blocking", send_blocking,
           "send_blocking($self, message, timeout_s, node=None)\n--\n\n"
           "Send a message, waiting up to `timeout_s` for room in the ring buffer.\n\n"
           "Returns None once the message is placed; raises TavikTimeoutError when the ring\n"
           "stays full until the timeout. A topic with several subscribers (broadcast for a\n"
           "fixed-size class, fan-out for a serialized one) has no blocking send: every call, the\n"
           "first included, raises TavikTimeoutError at once, sends nothing, and says why (send()\n"
           "and try_send() place the message there at once, writing over the oldest one).\n"
           "The wait holds this Topic object: a consumer needs its own Topic object. On the main\n"
           "thread, Ctrl+C (or another signal handler's exception) ends the wait at once. In a\n"
           "node's tick, on any thread, the run's stop (Ctrl+C, SIGTERM, stop(), its time limit)\n"
           "ends the wait at once too: the message is not sent, and TavikTimeoutError is raised,\n"
           "its hint saying the run was told to stop; a tick that lets it out is cut short by the\n"
           "stop, not counted as a failure. Raises RuntimeError, nothing sent, when this Topic\n"
           "needs a participant place and none is free (16 per topic); each later call tries again."),
    method("recv", recv,
           "recv($self, node=None)\n--\n\n"
           "Receive a message (returns typed object matching Topic's type)\n\n"
           "Never waits: None when nothing is waiting. One that passes over lost messages (counted\n"
           "in missed_count()) returns the next one waiting. With a node, the receipt is reported to\n"
           "node.info.log_sub (a KeyboardInterrupt or SystemExit raised there comes out of the call,\n"
           "and the message stays for this object's next receive). On a generic topic that report\n"
           "comes before decoding: a payload that does not decode raises RuntimeError, reported and\n"
           "consumed. Raises RuntimeError, naming the cause, when the topic cannot open what it\n"
           "needs (its fan-out region or endpoint, the pool of the next message, at the open-files\n"
           "limit, say); that message stays for the next call. Raises RuntimeError too when this\n"
           "Topic needs a participant place and none is free (16 per topic, one for each Topic that\n"
           "sends or receives); each later call tries again."),
    {"try_recv", try_recv, METH_NOARGS,
     "try_recv($self)\n--\n\n"
     "Non-blocking receive \u2014 returns message or None without logging overhead."},
    {"read_latest", read_latest, METH_NOARGS,
     "read_latest($self)\n--\n\n"
     "Read the most recent message without consuming it.\n\n"
     "Only fixed-size message types; None when nothing has been published. The newest\n"
     "message placed, whatever else reads the topic. The first call of a Topic object that\n"
     "has not sent or received takes a participant place, and counts in sub_count(), but\n"
     "takes nothing from the ring: the topic keeps the mode its other subscribers call for\n"
     "and no sender waits for it or drops a message for it (to senders, a topic that only\n"
     "such objects read is one nobody reads). Its first recv() makes it a subscriber.\n"
     "Raises RuntimeError when this Topic needs a participant place and none is free (16\n"
     "per topic); each later call tries again."},
    {"pub_count", pub_count, METH_NOARGS,
     "pub_count($self)\n--\n\nNumber of active publishers on this topic.\n\n"
     "One of a process that has ended by the time of asking is not counted (one of another pid\n"
     "namespace, whose end cannot be seen from here, once its lease of 5 s has run out)."},
    {"sub_count", sub_count, METH_NOARGS,
     "sub_count($self)\n--\n\nNumber of active subscribers on this topic.\n\n"
     "A Topic object that only reads the newest message (read_latest()) counts too.\n"
     "One of a process that has ended by the time of asking is not counted (one of another pid\n"
     "namespace, whose end cannot be seen from here, once its lease of 5 s has run out)."},
    {"pending_count", pending_count, METH_NOARGS,
     "pending_count($self)\n--\n\nNumber of unconsumed messages in the ring buffer.\n\n"
     "Those this Topic's recv() would hand over, one per call, before it answers None, were\n"
     "nothing sent or received meanwhile, and never more than the ring holds for it: a\n"
     "subscriber a whole ring behind counts those it goes on with once it has passed over the\n"
     "lost ones (on some topics half a ring behind the newest message, on the others the whole\n"
     "ring), and one of a serialized topic adds those of its fan-out channels (at most a ring's\n"
     "capacity from each publisher). A subscriber first follows the changes of the topic's\n"
     "mode since its last call, as its next recv() would (what it lost then counts in\n"
     "missed_count()). A Topic that has not received yet counts what its first recv() would\n"
     "start with: what the ring holds unread by the topic's subscribers, or none on a\n"
     "serialized topic others subscribe to (it starts with the next message), or on a\n"
     "pool-backed topic its backlog. A message its receives pass over, counted as missed (a\n"
     "pool-backed value gone, a spilled message its sender let go of), is not counted."},
    {"missed_count", missed_count, METH_NOARGS,
     "missed_count($self)\n--\n\nMessages this subscriber passed over and will never receive.\n\n"
     "Of the messages placed after it joined (on a pool-backed topic, and on a serialized\n"
     "topic it joined as its only subscriber, from the first message of the backlog it was\n"
     "offered), each one that was written over before it\n"
     "read it (a lapped subscriber moves on, on some topics to half a ring behind the\n"
     "newest message, passing over older ones still held too), gone when it came to it\n"
     "(a pool-backed value no longer held, a spilled message its pool cannot give or that\n"
     "a subscriber before it received), whose\n"
     "bytes cannot be read, in a fan-out channel it could not map, left unread in the ring\n"
     "when it took a message from its fan-out channels as the topic moved to fan-out, or\n"
     "never finished by a sender killed, or held for the topic's lease, as it copied it.\n"
     "A position whose sender was killed or held before it began to write there held no\n"
     "message: not counted (a held sender places its message at a later one). A message a\n"
     "send dropped was never placed: it counts in that sender's dropped_count()."},
    {"dropped_count", dropped_count, METH_NOARGS,
     "dropped_count($self)\n--\n\nMessages this handle's sends dropped, and older ones they discarded.\n\n"
     "A send that cannot place its message drops it: the ring stayed full while a\n"
     "subscriber read it (a subscriber frees the places it has read once every half\n"
     "ring, so a ring can be full to its sender with up to half of it read already),\n"
     "a fan-out channel did not take it (counted once for each subscriber it did not\n"
     "reach), a message above 4096 bytes once encoded could not be spilled to the topic's\n"
     "pool (it cannot be opened, or has no room) nor fit the ring's slots grown for it, or a\n"
     "Tensor topic's pool had no room for the tensor's copy, even once the tensors the handle\n"
     "keeps for its receivers gave way.\n"
     "A send to a\n"
     "full ring that nothing reads (no subscriber, or one that freed no place for 5 s),\n"
     "and any send to a full ring of a pool-backed topic (Image, PointCloud,\n"
     "DepthImage, Tensor) with one subscriber or none, places its message in place of the\n"
     "oldest one instead, received or not: each message so discarded counts here too.\n"
     "It discards none past a position whose sender has not begun to write it: the send\n"
     "drops its own message meanwhile. On a\n"
     "topic with several subscribers (broadcast, fan-out) the ring is never full: a send\n"
     "writes over the oldest message without counting it here, and each subscriber that\n"
     "had not read it counts it in its missed_count(). A handle that sends\n"
     "through the ring of a topic in fan-out mode, having no fan-out endpoint, lets the\n"
     "oldest go without counting it."},
    {"stats", stats, METH_NOARGS,
     "stats($self)\n--\n\nGet topic statistics as a dictionary\n\n"
     "Keys: messages_sent, messages_received, send_failures, recv_failures, missed_count,\n"
     "dropped_count, is_network, backend."},
    {"is_generic", is_generic, METH_NOARGS,
     "is_generic($self)\n--\n\nTrue for a generic topic, one that carries ordinary Python values."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"name", get_name, nullptr, "Get the topic name", nullptr},
    {"endpoint", get_endpoint, nullptr, "Get the endpoint string given at construction (None without one)", nullptr},
    {"is_network_topic", get_is_network, nullptr, "Always False: every topic is local shared memory (a host named in the endpoint is ignored)", nullptr},
    {"backend_type", get_backend_type, nullptr, "Get the backend type name", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Topic(msg_type, capacity=None, endpoint=None)\n--\n\n"
    "A named channel for messages between threads and processes, through shared memory\n\n"
    "A message class selects a typed topic: Topic(CmdVel) carries CmdVel messages on the\n"
    "shared-memory topic \"cmd_vel\". Any other class or string gives a generic topic that\n"
    "carries ordinary Python values (None, bool, int, float, str, list, dict) as MessagePack:\n"
    "Topic(\"my_topic\").\n\n"
    "capacity: ring slots (default 1024, rounded up to a power of two).\n"
    "endpoint: the topic name to use instead of the default one.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(topic_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(topic_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(topic_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.Topic", sizeof(TopicObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

// Made once per process and kept for its lifetime.
PyObject* g_topic_type = nullptr;

}  // namespace

void register_topic(nb::module_& m) { export_type(m, "Topic", g_topic_type, kSpec); }

}  // namespace tavik::py
