// What the topic bindings use of the message classes: find the class of a
// catalogue type, a typed topic kind or a Python type; copy the record out of
// a message object to send it; wrap a received record in a new object without
// running the constructor (no conversion, default or time stamp applies).
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>

#include "messages/catalogue.hpp"
#include "python/kit/msg_class.hpp"

namespace tavik::py {

// The class of a catalogue type; nullptr while that class is not bound.
const MsgClass* message_class(msg::MessageId id);

// The class of a typed topic kind (0 to 74); nullptr for any other tag or a
// class not bound yet.
const MsgClass* message_class_for_kind(std::uint8_t kind);

// The class whose type object is `type`; nullptr when it is no message class.
// (class_of_type in msg_class.hpp.)

// Copy the record of `obj`, which must be an object of `cls`, under a shared
// borrow, over the live record `out` (a record that owns buffers is copied
// with them, so the object may change or go while the copy travels). False
// with the Python error set: TypeError
// "'<type>' object is not an instance of '<Class>'", the borrow error, or
// MemoryError.
bool copy_record(PyObject* obj, const MsgClass& cls, void* out);

template <class R>
bool copy_record(PyObject* obj, R& out) {
    const MsgClass* cls = message_class(R::kId);
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "message class not bound");
        return false;
    }
    return copy_record(obj, *cls, &out);
}

// A new object of the record's class holding a copy of it (wrap_record in
// msg_class.hpp takes the class explicitly).
template <class R>
PyObject* wrap_received(const R& record) {
    const MsgClass* cls = message_class(R::kId);
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "message class not bound");
        return nullptr;
    }
    return wrap_record(*cls, &record);
}

// As above, moving the received value (and the buffers it owns) into the
// new object.
template <class R>
    requires(!std::is_lvalue_reference_v<R>)
PyObject* wrap_received(R&& record) {
    const MsgClass* cls = message_class(R::kId);
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "message class not bound");
        return nullptr;
    }
    return wrap_record_moved(*cls, &record);
}

}  // namespace tavik::py
