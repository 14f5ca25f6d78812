// The operations of one typed kind, as one template over the record type.
// Included only by the translation units that instantiate a range of kinds
// (topic_kinds_*.cpp), so every kind is compiled once.
//
// A send checks the message class, takes a shared borrow of the message for
// the whole call, copies a fixed-layout record out (a serialized one is
// encoded from the object itself, which the borrow keeps unchanged), builds
// the log summary only when a node is given, and runs the core operation with
// the interpreter lock released. A receive of a fixed-layout record, one
// bounded copy that never waits, tries the topic mutex with the interpreter
// lock held and releases it only to wait for a mutex another thread holds
// (run_receive); a serialized record is decoded with it released. The
// received record is moved into a new message object.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/messages/msg_api.hpp"
#include "python/topic/topic_kind.hpp"
#include "python/topic/topic_ops.hpp"
#include "python/topic/topic_send_step.hpp"

namespace tavik::py {

template <class T>
struct TypedOps {
    static TopicCell& cell_of(const TopicRef& t) { return *t.cell; }
    static Topic<T>& topic_of(TopicCell& c) { return static_cast<TypedCell<T>&>(c).topic; }

    // latest-value reads need a fixed-size record; PlaneArray is refused too.
    static constexpr bool kServesLatest = !SerializedMessage<T> && T::kId != msg::MessageId::PlaneArray;

    static const MsgClass* bound_class() {
        const MsgClass* cls = message_class(T::kId);
        if (!cls)
            PyErr_Format(PyExc_TypeError, "message class '%s' is not available",
                         msg::catalogue_entry(T::kId).name.data());
        return cls;
    }

    static TResult<CellRef> open(std::string_view shm_name, std::uint32_t capacity) {
        auto t = Topic<T>::with_capacity(shm_name, capacity);
        if (!t.ok()) return err(std::move(t).error());
        return CellRef(std::make_shared<TypedCell<T>>(std::move(t).value()));
    }

    static int send(const TopicRef& t, PyObject* message, PyObject* node, SendMode mode,
                    std::chrono::nanoseconds timeout, std::uint64_t start_ns) {
        const MsgClass* cls = bound_class();
        if (!cls) return -1;
        if (!is_instance(message, *cls)) {
            not_an_instance(message, class_type(*cls));
            return -1;
        }
        // Held until the call returns, also while the interpreter lock is
        // released: a setter on another thread meanwhile gets the borrow error.
        SharedBorrow borrow(message);
        if (!borrow) return -1;
        const KeptBorrow kept(message, KeptBorrow::Kind::Shared);
        std::string summary;
        int placed;
        if constexpr (SerializedMessage<T>) {
            // Encoded straight from the object into the slot or pool region:
            // the borrow keeps every writer out until the call returns.
            const T& value = *static_cast<const T*>(record_of(message));
            if (node) summary = log_summary(value);
            placed = send_step(t, value, mode, timeout, "lock");
        } else {
            T copy{};
            if (!copy_value(*cls, &copy, record_of(message))) return -1;
            if (node) summary = log_summary(copy);
            placed = send_step(t, copy, mode, timeout, "lock");
        }
        if (placed < 0) return -1;
        if (node && placed == 1 && !log_ipc_event(node, t.name, std::move(summary), ipc_since(start_ns), "log_pub"))
            return -1;
        return placed;
    }

    static PyObject* recv(const TopicRef& t, Receipt* receipt, std::uint64_t start_ns) {
        const MsgClass* cls = bound_class();
        if (!cls) return nullptr;
        struct Answer {
            std::optional<T> value;
            UseOutcome use;
        };
        auto step = [&](TopicCell& c) {
            std::optional<T> v = topic_of(c).recv();
            const UseOutcome use = take_use_outcome(c);
            return Answer{std::move(v), use};
        };
        // See the top of this file: a serialized record may be large.
        auto answer = run_receive(t.cell, !SerializedMessage<T>, step);
        if (!answer) return raise_poisoned_step("lock");
        if (!answer->value && !report_use_outcome(t.name, answer->use)) return nullptr;
        if (!answer->value) Py_RETURN_NONE;
        if (receipt) {
            receipt->summary = log_summary(*answer->value);
            receipt->ipc_ns = ipc_since(start_ns);
        }
        return wrap_record_moved(*cls, &*answer->value);
    }

    static PyObject* read_latest(const TopicRef& t) {
        if constexpr (!kServesLatest) {
            (void)t;
            return nullptr;
        } else {
            const MsgClass* cls = bound_class();
            if (!cls) return nullptr;
            auto answer = run_receive(t.cell, true, [&](TopicCell& c) {  // a bounded copy, as in recv
                std::optional<T> v = topic_of(c).read_latest();
                const UseOutcome use = take_use_outcome(c);
                return std::pair{std::move(v), use};
            });
            if (!answer) return raise_poisoned_step("topic lock");
            if (!answer->first && !report_use_outcome(t.name, answer->second)) return nullptr;
            if (!answer->first) Py_RETURN_NONE;
            return wrap_record_moved(*cls, &*answer->first);
        }
    }

    static constexpr KindOps kOps{&open, &send, &recv, kServesLatest ? &read_latest : nullptr};
};

// Puts the table of the typed kind `Kind` into `table` when it lies in
// [First, Last]; kinds outside the range are not instantiated here.
template <std::uint8_t First, std::uint8_t Last, std::uint8_t Kind, class T>
constexpr void put_kind(const KindOps* (&table)[kKindCount]) {
    if constexpr (Kind >= First && Kind <= Last && Kind < msg::kTypedTopicKindCount) {
        table[Kind] = &TypedOps<T>::kOps;
    }
}

// The tables of the typed kinds in [First, Last], indexed by kind tag.
template <std::uint8_t First, std::uint8_t Last>
struct KindRange {
    const KindOps* table[kKindCount]{};
    constexpr KindRange() {
#define TAVIK_X(Name, Module, Kind, Size, Align, TopicKind, PythonIndex, Built) \
    put_kind<First, Last, TopicKind, msg::Name>(table);
        TAVIK_MESSAGE_CATALOGUE(TAVIK_X)
#undef TAVIK_X
    }
    const KindOps* operator[](std::uint8_t kind) const { return kind >= First && kind <= Last ? table[kind] : nullptr; }
};

}  // namespace tavik::py
