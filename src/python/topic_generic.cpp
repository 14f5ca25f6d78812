// The generic kind: any Python value travels as one GenericMessage whose
// payload is the value's MessagePack encoding (at most 4096 bytes).
#include <optional>
#include <vector>

#include "messages/generic.hpp"
#include "python/topic_msgpack.hpp"
#include "python/topic_ops.hpp"

namespace tavik::py {
namespace {

using msg::GenericMessage;

Topic<GenericMessage>& topic_of(TopicCell& c) { return static_cast<TypedCell<GenericMessage>&>(c).topic; }

TResult<CellRef> open(std::string_view shm_name, std::uint32_t capacity) {
    auto t = Topic<GenericMessage>::with_capacity(shm_name, capacity);
    if (!t.ok()) return err(std::move(t).error());
    return CellRef(std::make_shared<TypedCell<GenericMessage>>(std::move(t).value()));
}

int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode, std::chrono::nanoseconds timeout,
         std::uint64_t start_ns) {
    std::vector<std::uint8_t> bytes;
    if (!msgpack_from_python(message, bytes)) return -1;
    auto created = GenericMessage::create(bytes);
    if (!created.ok()) {
        // The display text alone, without a hint line.
        PyErr_SetString(PyExc_ValueError, created.error().to_string().c_str());
        return -1;
    }
    const GenericMessage& m = created.value();
    std::string summary;
    if (node) summary = m.log_summary();

    CellRef cell = t.cell;
    struct Answer {
        bool placed;
        bool warn;
    };
    auto answer = run_released(*cell, [&](TopicCell& c) {
        Topic<GenericMessage>& topic = topic_of(c);
        bool placed = true;
        bool claimed_role = true;
        switch (mode) {
            case SendMode::Lossy: topic.send(m); break;
            case SendMode::Try: placed = topic.try_send(m); break;
            case SendMode::Blocking: {
                auto r = topic.send_blocking(m, timeout);
                placed = r == ops::BlockingSend::Sent;
                claimed_role = r != ops::BlockingSend::Unsupported;
                break;
            }
        }
        return Answer{placed, claimed_role && take_slot_warning(c, true)};
    });
    if (!answer) {
        raise_poisoned_step("topic lock");
        return -1;
    }
    if (answer->warn) warn_no_participant_slot(t.name);
    if (node && answer->placed) log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub");
    return answer->placed ? 1 : 0;
}

PyObject* recv(const TopicRef& t, PyObject* node, std::uint64_t start_ns) {
    CellRef cell = t.cell;
    struct Answer {
        std::optional<GenericMessage> value;
        bool warn;
    };
    auto answer = run_released(*cell, [&](TopicCell& c) {
        std::optional<GenericMessage> v = topic_of(c).recv();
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

constexpr KindOps kGenericOps{&open, &send, &recv, nullptr};

}  // namespace

const KindOps& generic_ops() { return kGenericOps; }

}  // namespace tavik::py
