// The generic kind: any Python value travels as one GenericMessage whose
// payload is the value's MessagePack encoding (at most 4096 bytes).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "messages/generic.hpp"
#include "python/kit/kit.hpp"
#include "python/topic/topic_msgpack.hpp"
#include "python/topic/topic_ops.hpp"
#include "python/topic/topic_send_step.hpp"

namespace tavik::py {
namespace {

using msg::GenericMessage;

Topic<GenericMessage>& topic_of(TopicCell& c) { return static_cast<TypedCell<GenericMessage>&>(c).topic; }

TResult<CellRef> open(std::string_view shm_name, std::uint32_t capacity) {
    auto t = Topic<GenericMessage>::with_capacity(shm_name, capacity);
    if (!t.ok()) return err(std::move(t).error());
    return CellRef(std::make_shared<TypedCell<GenericMessage>>(std::move(t).value()));
}

// The message to send, built in raw storage: the value is encoded straight
// into its inline and overflow areas, and only the three lengths are set
// besides. Everything that reads the message on its way to the ring (the
// slot copy, the content-log encoding, the log summary) bounds each area by
// its length, so the rest of its 4364 bytes is never read and not cleared.
// Writing the bytes creates the object: GenericMessage is an implicit-
// lifetime aggregate.
class Outgoing {
public:
    // The encoded length (above 4096 when the value is too large), or
    // nothing with the Python error set.
    std::optional<std::size_t> encode(PyObject* value) {
        auto* b = storage_;
        const auto n = msgpack_from_python(
            value, {b + offsetof(GenericMessage, inline_data), GenericMessage::kInlineCapacity},
            {b + offsetof(GenericMessage, overflow_data), GenericMessage::kOverflowCapacity});
        if (!n || *n > GenericMessage::kMaxPayload) return n;
        const auto first = static_cast<std::uint16_t>(std::min(*n, GenericMessage::kInlineCapacity));
        const auto rest = static_cast<std::uint32_t>(*n - first);
        const std::uint16_t no_metadata = 0;
        std::memcpy(b + offsetof(GenericMessage, inline_len), &first, sizeof first);
        std::memcpy(b + offsetof(GenericMessage, overflow_len), &rest, sizeof rest);
        std::memcpy(b + offsetof(GenericMessage, metadata_len), &no_metadata, sizeof no_metadata);
        return n;
    }
    const GenericMessage& message() const noexcept {
        return *std::launder(reinterpret_cast<const GenericMessage*>(storage_));
    }

private:
    alignas(GenericMessage) unsigned char storage_[sizeof(GenericMessage)];
};

int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode, std::chrono::nanoseconds timeout,
         std::uint64_t start_ns) {
    Outgoing out;
    const std::optional<std::size_t> length = out.encode(message);
    if (!length) return -1;
    if (*length > GenericMessage::kMaxPayload) {
        // The display text alone, without a hint line.
        raise_text(PyExc_ValueError, GenericMessage::payload_too_large(*length).to_string());
        return -1;
    }
    const GenericMessage& m = out.message();
    std::string summary;
    if (node) summary = m.log_summary();

    const int placed = send_step(t, m, mode, timeout, "topic lock");
    if (placed < 0) return -1;
    if (node && placed == 1 && !log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub"))
        return -1;
    return placed;
}

PyObject* recv(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns) {
    // The payload is taken out of the received value under the mutex, so only
    // its used bytes are copied on.
    std::array<std::uint8_t, GenericMessage::kMaxPayload> payload;
    struct Answer {
        bool received;
        std::size_t length;
        std::string summary;  // with a receipt
        UseOutcome use;
    };
    // One bounded copy that never waits: the mutex is tried with the
    // interpreter lock held.
    auto answer = run_receive(t.cell, true, [&](TopicCell& c) {
        std::optional<GenericMessage> v = topic_of(c).recv();
        const UseOutcome use = take_use_outcome(c);
        if (!v) return Answer{false, 0, {}, use};
        // The stored lengths come from another process: bounded by the areas.
        const std::size_t first = v->inline_used();
        const std::size_t rest = v->overflow_used();
        std::memcpy(payload.data(), v->inline_data, first);
        std::memcpy(payload.data() + first, v->overflow_data, rest);
        return Answer{true, first + rest, receipt ? v->log_summary() : std::string(), use};
    });
    if (!answer) return raise_poisoned_step("topic lock");
    if (!answer->received && !report_use_outcome(t.name, answer->use)) return nullptr;
    if (!answer->received) Py_RETURN_NONE;
    if (!receipt) return python_from_msgpack({payload.data(), answer->length});
    // The IPC time ends before decoding. The payload is handed over as it was
    // taken: the caller reports it to the node, then decodes it, so a payload
    // that fails to decode has been reported, and one whose report is cut
    // short waits undecoded.
    receipt->summary = std::move(answer->summary);
    receipt->ipc_ns = ipc_since(start_ns);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                     static_cast<Py_ssize_t>(answer->length));
}

PyObject* decode(PyObject* taken) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(taken, &data, &length) < 0) return nullptr;
    return python_from_msgpack({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
}

constexpr KindOps kGenericOps{&open, &send, &recv, nullptr, &decode};

}  // namespace

const KindOps& generic_ops() { return kGenericOps; }

}  // namespace tavik::py
