#include "python/msg_borrow.hpp"

namespace tavik::py {

bool borrow_shared(PyObject* o) {
    BorrowWord& word = borrow_of(o);
    std::intptr_t seen = word.load(std::memory_order_relaxed);
    do {
        if (seen == kBorrowedForWriting) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
        // Acquire pairs with the release in release_exclusive: a reader sees
        // everything the last writer stored.
    } while (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return true;
}

void release_shared(PyObject* o) {
    // Nothing was written under a shared borrow, so no ordering is published.
    borrow_of(o).fetch_sub(1, std::memory_order_relaxed);
}

bool borrow_exclusive(PyObject* o) {
    std::intptr_t expected = 0;
    // Acquire pairs with the release in release_exclusive of the previous writer.
    if (!borrow_of(o).compare_exchange_strong(expected, kBorrowedForWriting,
                                              std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    return true;
}

void release_exclusive(PyObject* o) {
    // Release publishes the stores made under the borrow; pairs with the
    // acquiring compare-exchange of borrow_shared and borrow_exclusive.
    borrow_of(o).store(0, std::memory_order_release);
}

}  // namespace tavik::py
