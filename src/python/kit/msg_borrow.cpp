// Every borrow is taken and released with the interpreter lock held (message
// objects are only touched under it, the topic layer included), so each
// read-modify-write of the word below is already exclusive: it is done as an
// atomic load and an atomic store rather than a locked instruction, which
// keeps a property read at the cost of a plain attribute read.
#include "python/kit/msg_borrow.hpp"

namespace tavik::py {

bool borrow_shared(PyObject* o) {
    BorrowWord& word = borrow_of(o);
    // Acquire pairs with the release in release_exclusive: a reader sees
    // everything the last writer stored.
    std::intptr_t seen = word.load(std::memory_order_acquire);
    if (seen == kBorrowedForWriting) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    word.store(seen + 1, std::memory_order_relaxed);
    return true;
}

void release_shared(PyObject* o) {
    // Nothing was written under a shared borrow, so nothing is published.
    BorrowWord& word = borrow_of(o);
    word.store(word.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

bool borrow_exclusive(PyObject* o) {
    BorrowWord& word = borrow_of(o);
    // Acquire pairs with the release in release_exclusive of the previous writer.
    if (word.load(std::memory_order_acquire) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    word.store(kBorrowedForWriting, std::memory_order_relaxed);
    return true;
}

void release_exclusive(PyObject* o) {
    // Publishes the stores made under the borrow; pairs with the acquiring
    // loads of borrow_shared and borrow_exclusive.
    borrow_of(o).store(0, std::memory_order_release);
}

}  // namespace tavik::py
