// Steps shared by every kind of the Python `Topic` class: the kind tables,
// node reports, the poisoned-lock error, and what a send or receive met (the
// participant-slot warning, a resource it could not open).
#include <time.h>

#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "python/kit/kit.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/node.hpp"
#include "python/topic/topic_kind.hpp"
#include "python/topic/topic_ops.hpp"
#include "python/topic/topic_send_step.hpp"
#include "sys/resource_advice.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {

std::uint64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

const KindOps* kind_ops(std::uint8_t kind) {
    if (kind == kKindGeneric) return &generic_ops();
    if (kind < 25) return typed_ops_0_to_24(kind);
    if (kind < 50) return typed_ops_25_to_49(kind);
    if (kind < msg::kTypedTopicKindCount) return typed_ops_50_to_74(kind);
    return pool_ops(kind);
}

bool log_ipc_event(PyObject* node, const std::string& topic, std::string&& summary, std::uint64_t ipc_ns,
                   const char* method) {
    if (!node) return true;
    // An error already pending is kept aside and restored, so a report
    // never changes what the call raises.
    PyObject* pending = fetch_raised();
    // The node's own code may run (its `info` attribute, its method).
    call_python([&] {
        PyObject* info = PyObject_GetAttrString(node, "info");
        if (info && is_node_info(info)) {
            // A node's own NodeInfo records the report directly.
            log_ipc_to(info, method[4] == 'p' ? LogType::Publish : LogType::Subscribe, topic, std::move(summary),
                       ipc_ns);
        } else if (info && info != Py_None) {
            PyObject* name = PyUnicode_FromString(method);
            PyObject* t = PyUnicode_FromStringAndSize(topic.data(), static_cast<Py_ssize_t>(topic.size()));
            PyObject* s = PyUnicode_DecodeUTF8(summary.data(), static_cast<Py_ssize_t>(summary.size()), "replace");
            PyObject* ns = PyLong_FromUnsignedLongLong(ipc_ns);
            if (name && t && s && ns) Py_XDECREF(PyObject_CallMethodObjArgs(info, name, t, s, ns, nullptr));
            Py_XDECREF(name);
            Py_XDECREF(t);
            Py_XDECREF(s);
            Py_XDECREF(ns);
        }
        Py_XDECREF(info);
    });
    if (clear_ordinary_error()) {
        if (pending) restore_raised(pending);
        return true;
    }
    // The node's code asked to end (or Ctrl+C landed in it): that comes out,
    // with what was pending before in its chain.
    restore_raised(chain_raised(pending, fetch_raised()));
    return false;
}

std::string& last_poisoning_failure() {
    thread_local std::string text;
    return text;
}

PyObject* raise_poisoned_step(const char* prefix) {
    const std::string& failure = last_poisoning_failure();
    if (!failure.empty())
        return raise_internal(std::string(prefix) + " poisoned by a failure inside the topic operation: " + failure);
    return raise_internal(std::string(prefix) +
                          " poisoned: a previous operation on this topic failed while holding its lock");
}

namespace {

// A noted open failure reads "<what>: <cause>" on one line.
std::string failure_text(const TavikError& e) {
    if (const auto* c = e.get_if<TavikError::Contextual>(); c && c->source)
        return fmt::format("{}: {}", c->message, c->source->to_string());
    return e.to_string();
}

// The failure a call of this thread took from its handle, until it reports it.
std::optional<RingTopic::OpenFailure>& pending_failure() {
    thread_local std::optional<RingTopic::OpenFailure> failure;
    return failure;
}

// What the call was doing, as its error's text begins.
const char* stage_text(RingTopic::OpenStage stage) {
    switch (stage) {
        case RingTopic::OpenStage::Subscribe: return "subscribe to";
        case RingTopic::OpenStage::Publish: return "publish to";
        case RingTopic::OpenStage::Receive: break;
    }
    return "receive from";
}

}  // namespace

UseOutcome take_use_outcome(TopicCell& cell) {
    RingTopic& ring = cell.handle().ring();
    if (!ring.open_failed()) return UseOutcome::Fine;
    pending_failure() = ring.take_open_failure();
    return UseOutcome::Failure;
}

bool report_use_outcome(const std::string& topic, UseOutcome outcome) {
    if (outcome != UseOutcome::Failure) return true;
    const std::optional<RingTopic::OpenFailure> failure = std::exchange(pending_failure(), std::nullopt);
    if (!failure) return raise_internal("a topic failure was reported twice");
    const std::string text = with_advice(
        fmt::format("Cannot {} topic '{}': {}", stage_text(failure->stage), topic, failure_text(failure->error)),
        resource_advice_for(failure->error));
    raise_text(PyExc_RuntimeError, text);
    return false;
}

std::string resource_advice_for(const TavikError& e) {
    if (auto advice = sys::resource_advice(e.os_code())) return std::move(*advice);
    // An OS error of another kind (a file where a directory should be, say)
    // is neither of the usual causes below, and its text says what it met.
    if (e.os_code() != 0) return std::string();
    const bool shm_failure = e.kind() == TavikError::Kind::Memory || e.kind() == TavikError::Kind::Io;
    if (!shm_failure) return std::string();
    return "Common causes: SHM permission denied, or insufficient shared memory space. Run: tavik clean --shm";
}

}  // namespace tavik::py
