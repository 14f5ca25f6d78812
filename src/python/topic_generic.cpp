// The generic kind: any Python value travels as one GenericMessage whose
// payload is the value's MessagePack encoding (at most 4096 bytes).
#include <array>
#include <optional>
#include <vector>

#include "messages/generic.hpp"
#include "python/topic_msgpack.hpp"
#include "python/topic_ops.hpp"
#include "python/topic_send_step.hpp"

namespace tavik::py {
namespace {

using msg::GenericMessage;

// The cell must be one built by open below, which always makes a TypedCell<GenericMessage>.
Topic<GenericMessage>& topic_of(TopicCell& c) { return static_cast<TypedCell<GenericMessage>&>(c).topic; }

TResult<CellRef> open(std::string_view shm_name, std::uint32_t capacity) {
    auto t = Topic<GenericMessage>::with_capacity(shm_name, capacity);
    if (!t.ok()) return err(std::move(t).error());
    return CellRef(std::make_shared<TypedCell<GenericMessage>>(std::move(t).value()));
}

int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode, std::chrono::nanoseconds timeout,
         std::uint64_t start_ns) {
    // Sized to the largest payload the message can carry; the encoder writes straight into it and
    // never past it.
    std::array<std::uint8_t, GenericMessage::kMaxPayload> bytes;
    const std::optional<std::size_t> length = msgpack_from_python(message, bytes);
    if (!length) return -1;
    // A length past the buffer means the encoding did not fit: it then counts at least the bytes
    // that were needed, so the too-large error reports a size instead of sending a truncated
    // payload.
    if (*length > bytes.size()) {
        // The display text alone, without a hint line.
        PyErr_SetString(PyExc_ValueError, GenericMessage::payload_too_large(*length).to_string().c_str());
        return -1;
    }
    auto created = GenericMessage::create({bytes.data(), *length});
    if (!created.ok()) {
        PyErr_SetString(PyExc_ValueError, created.error().to_string().c_str());
        return -1;
    }
    const GenericMessage& m = created.value();
    std::string summary;
    // The summary is built only when a node is given to log to.
    if (node) summary = m.log_summary();

    // placed is negative on a raised error and nonzero when the message went into the topic.
    const int placed = send_step(t, m, mode, timeout, "topic lock");
    if (placed < 0) return -1;
    // Logged only for a message that was actually placed.
    if (node && placed) log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub");
    return placed;
}

PyObject* recv(const TopicRef& t, PyObject* node, std::uint64_t start_ns) {
    CellRef cell = t.cell;
    struct Answer {
        std::optional<GenericMessage> value;
        bool warn;
    };
    auto answer = run_released(*cell, [&](TopicCell& c) {
        std::optional<GenericMessage> v = topic_of(c).recv();
        // The slot warning is taken only when nothing was received, so a successful read leaves it
        // pending.
        const bool warn = !v && take_slot_warning(c, false);
        return Answer{std::move(v), warn};
    });
    if (!answer) return raise_poisoned_step("topic lock");
    if (answer->warn) warn_no_participant_slot(t.name);
    if (!answer->value) Py_RETURN_NONE;
    if (node) {
        std::string summary = answer->value->log_summary();
        log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_sub");
    }
    // The stored lengths come from another process: data() bounds them by
    // the message's arrays.
    const std::vector<std::uint8_t> payload = answer->value->data();
    return python_from_msgpack(payload);
}

// The generic kind offers no latest-value read.
constexpr KindOps kGenericOps{&open, &send, &recv, nullptr};

}  // namespace

const KindOps& generic_ops() { return kGenericOps; }

}  // namespace tavik::py
