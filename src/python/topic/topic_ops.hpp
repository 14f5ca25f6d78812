// The per-kind operations of the Python `Topic` class.
//
// Each kind has one table of operations, built from one template per record
// type (topic_typed.hpp for the typed kinds, topic_generic.cpp for the
// generic kind); the Python methods pick the table by the object's kind tag.
// Every operation is called with the interpreter lock held and returns with
// it held; the ring is touched only with the interpreter lock released.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "python/topic/topic_cell.hpp"
#include "sys/resource_advice.hpp"

namespace tavik::py {

// What a send, receive or latest-read call works on.
struct TopicRef {
    const CellRef& cell;
    const std::string& name;  // the topic object's name (log entries, errors)
};

enum class SendMode : std::uint8_t { Lossy, Try, Blocking };

// What a send of a kind answers besides 1 (placed), 0 (not placed) and -1 (the
// Python error set): a blocking send on a topic whose mode has no blocking
// path (several subscribers), which sent nothing.
inline constexpr int kNoBlockingPath = 2;

// What a receive that names a node reports to the node's log: the received
// message's one-line summary, and the time the call had taken once the
// summary was built (its IPC time).
struct Receipt {
    std::string summary;
    std::uint64_t ipc_ns = 0;
};

// A monotonic clock reading in nanoseconds.
std::uint64_t now_ns() noexcept;

struct KindOps {
    // Opens the core topic `shm_name` with a ring of at least `capacity`.
    TResult<CellRef> (*open)(std::string_view shm_name, std::uint32_t capacity);
    // 1 placed, 0 not placed, kNoBlockingPath, -1 with the Python error set.
    int (*send)(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode,
                std::chrono::nanoseconds timeout, std::uint64_t start_ns);
    // A new message object, None when nothing is waiting, or nullptr with the
    // Python error set. With `receipt` (the call names a node), the message's
    // summary and its IPC time since `start_ns` are filled in: the caller
    // makes the log step, after the message object exists, so that a log step
    // cut short (Ctrl+C, SystemExit) loses no message (topic.cpp). A kind
    // with `decode` then hands the message over as taken, not yet decoded.
    PyObject* (*recv)(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns);
    // As recv, without consuming; nullptr for kinds that refuse it.
    PyObject* (*read_latest)(const TopicRef& t);
    // For a kind whose message is reported before it is decoded (the generic
    // kind: a payload that then fails to decode has been reported): the
    // value of a message recv handed over as taken (a new reference), or
    // nullptr with the Python error set, the message consumed.
    PyObject* (*decode)(PyObject* taken) = nullptr;
};

// The table of a typed kind (0 to 74) or the generic kind; nullptr otherwise.
const KindOps* kind_ops(std::uint8_t kind);

// Tables of the typed kinds, each filled by its own translation unit.
const KindOps* typed_ops_0_to_24(std::uint8_t kind);
const KindOps* typed_ops_25_to_49(std::uint8_t kind);
const KindOps* typed_ops_50_to_74(std::uint8_t kind);
const KindOps& generic_ops();
// Tables of the pool-backed kinds (Image, PointCloud, DepthImage, Tensor).
const KindOps* pool_ops(std::uint8_t kind);

// ---- shared steps ------------------------------------------------------------------

// Reports one message to `node.info.<method>(topic, summary, ipc_ns)`; every
// ordinary failure on the way (no `info`, None, a raising method) is
// dropped. False when the node's code asked to end (SystemExit,
// KeyboardInterrupt): that is the error set then, for the call to raise.
[[nodiscard]] bool log_ipc_event(PyObject* node, const std::string& topic, std::string&& summary,
                                 std::uint64_t ipc_ns, const char* method);

// The IPC time since `start_ns`.
inline std::uint64_t ipc_since(std::uint64_t start_ns) noexcept {
    const std::uint64_t now = now_ns();
    return now >= start_ns ? now - start_ns : 0;
}

// Raised for a poisoned topic mutex in a send or receive step: the internal
// error "<prefix> poisoned..." (`prefix` "lock" or "topic lock"), naming the
// failure when it happened in this call. Returns nullptr.
PyObject* raise_poisoned_step(const char* prefix);

// What a send or receive met besides its answer, taken with the mutex held
// right after the core operation (take_use_outcome) and reported with the
// interpreter lock held (report_use_outcome), on the same thread:
//   Failure  something the topic needed could not be opened, or no free
//            participant place was left for the handle
//            (RingTopic::note_open_failure, note_no_place): the call raises
//            RuntimeError "Cannot subscribe to|publish to|receive from topic
//            '{}': {}. {}", the failure and what to do about it
//            (resource_advice_for). The failure itself waits for the report
//            in the thread's own slot, so the answer of every call stays one
//            byte.
enum class UseOutcome : std::uint8_t { Fine, Failure };
UseOutcome take_use_outcome(TopicCell& cell);
// False, with the Python error set, for a failure.
bool report_use_outcome(const std::string& topic, UseOutcome outcome);

// The sentence that says what to do about `e`: the advice for the resource
// its OS error names (sys::resource_advice), or, for another failure of the
// shared memory itself (a memory or I/O error) without an OS error, the
// usual causes. Empty for other errors (a refused name, a topic of another
// type, an OS error without advice, whose text says what it met).
std::string resource_advice_for(const TavikError& e);
using sys::with_advice;

}  // namespace tavik::py
