// Borrowing a message object for the length of one operation: readers share,
// a writer is alone. Callers hold the interpreter lock. A conflict fails at once with the texts users see
// ("Already mutably borrowed" for a read during a write, "Already borrowed"
// for a write during any other borrow); nothing ever waits. Every operation
// runs under the interpreter lock, so a conflict only arises when Python code
// runs while a borrow is held (for instance an argument's own conversion code
// touching the object being worked on).
#pragma once

#include "python/kit/msg_object.hpp"

namespace tavik::py {

// Take a shared borrow; false with RuntimeError set when a writer holds it.
bool borrow_shared(PyObject* o);
void release_shared(PyObject* o);

// Take the exclusive borrow; false with RuntimeError set when anyone holds it.
bool borrow_exclusive(PyObject* o);
void release_exclusive(PyObject* o);

// Scoped forms: check `ok()` (or the bool conversion) after construction.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* o) : o_(borrow_shared(o) ? o : nullptr) {}
    ~SharedBorrow() {
        if (o_) release_shared(o_);
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    bool ok() const { return o_ != nullptr; }
    explicit operator bool() const { return ok(); }

private:
    PyObject* o_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* o) : o_(borrow_exclusive(o) ? o : nullptr) {}
    ~ExclusiveBorrow() {
        if (o_) release_exclusive(o_);
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    bool ok() const { return o_ != nullptr; }
    explicit operator bool() const { return ok(); }

private:
    PyObject* o_;
};

}  // namespace tavik::py
