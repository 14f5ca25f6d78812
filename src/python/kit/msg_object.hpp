// The memory of a message object: the Python object header, one catalogue
// record inline in the catalogue's own layout, then one borrow word. The
// record always starts right after the header, so code that handles every
// class finds it without knowing the class; the borrow word is the last word
// of the object.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik::py {

// Borrow word: 0 free, n > 0 held by n readers, -1 held by one writer.
using BorrowWord = std::atomic<std::intptr_t>;
inline constexpr std::intptr_t kBorrowedForWriting = -1;

inline constexpr std::size_t kRecordOffset = sizeof(PyObject);

// Typed view of a message object holding an `R`, for the methods of one class.
template <class R>
struct MsgObject {
    PyObject_HEAD
    R value;
    BorrowWord borrow;
};

// Records are plain values aligned to at most 8 bytes, so the header (16
// bytes on every 64-bit host) leaves them aligned.
static_assert(kRecordOffset % 8 == 0);

// Size of an object holding a record of `record_size` bytes.
constexpr std::size_t object_size(std::size_t record_size) {
    std::size_t word = alignof(BorrowWord);
    return (kRecordOffset + record_size + word - 1) / word * word + sizeof(BorrowWord);
}

inline void* record_of(PyObject* o) { return reinterpret_cast<char*>(o) + kRecordOffset; }
inline const void* record_of(const PyObject* o) {
    return reinterpret_cast<const char*>(o) + kRecordOffset;
}

inline BorrowWord& borrow_of(PyObject* o) {
    return *reinterpret_cast<BorrowWord*>(reinterpret_cast<char*>(o) + Py_TYPE(o)->tp_basicsize -
                                          sizeof(BorrowWord));
}

template <class R>
constexpr bool layout_matches() {
    return offsetof(MsgObject<R>, value) == kRecordOffset &&
           offsetof(MsgObject<R>, borrow) == object_size(sizeof(R)) - sizeof(BorrowWord) &&
           sizeof(MsgObject<R>) == object_size(sizeof(R));
}

template <class R>
R& value_of(PyObject* o) {
    static_assert(alignof(R) <= 8, "message records are aligned to at most 8 bytes");
    return reinterpret_cast<MsgObject<R>*>(o)->value;
}

}  // namespace tavik::py
