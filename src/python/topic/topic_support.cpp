// Steps shared by every kind of the Python `Topic` class: the kind tables,
// node reports, the poisoned-lock error and the participant-slot warning.
#include <time.h>

#include <cstdio>

#include <fmt/format.h>

#include "python/kit/kit.hpp"
#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/node.hpp"
#include "python/topic/topic_kind.hpp"
#include "python/topic/topic_ops.hpp"
#include "python/topic/topic_send_step.hpp"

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

bool take_slot_warning(TopicCell& cell, bool publisher) {
    if (cell.slot_warning_given) return false;
    const std::uint8_t wanted = publisher ? kRolePublisher : kRoleSubscriber;
    if (cell.handle().ring().local().role & wanted) return false;
    cell.slot_warning_given = true;
    return true;
}

void warn_no_participant_slot(const std::string& topic) {
    // PySys_WriteStderr cuts its output at 1000 bytes; a topic name has at
    // most 255.
    PySys_WriteStderr(
        "tavik: topic '%s': no free participant slot (16 per topic, one per process and thread); "
        "messages sent through this Topic are lost and receives return nothing until a slot frees\n",
        topic.c_str());
}

PyObject* raise_subscribe_error(const std::string& topic, const TavikError& cause) {
    const std::string text = fmt::format("Cannot subscribe to topic '{}': {}", topic, cause.to_string());
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

}  // namespace tavik::py
