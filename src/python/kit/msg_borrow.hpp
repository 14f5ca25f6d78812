// Borrowing a message object for the length of one operation: readers share,
// a writer is alone. Callers hold the interpreter lock. A conflict fails at once with the texts users see
// ("Already mutably borrowed" for a read during a write, "Already borrowed"
// for a write during any other borrow); nothing ever waits. Every operation
// runs under the interpreter lock, so a conflict only arises when Python code
// runs while a borrow is held (for instance an argument's own conversion code
// touching the object being worked on).
//
// A borrow may outlast the interpreter lock: Rate's sleep keeps the exclusive
// one while it waits, a send keeps the message's shared one while it copies or
// waits. A fork() made meanwhile by another thread leaves the child the
// borrow and no thread to give it back, and the object would refuse every
// later call there for good. Such a borrow is noted (KeptBorrow) while its
// holder has the lock released, and the child's fork step gives back every
// one its parent's other threads kept.
#pragma once

#include <pthread.h>

#include <cstdint>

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

// Notes that the calling thread keeps its borrow of `o` (the shared or the
// exclusive one, taken before) while it releases the interpreter lock; made
// and dropped with the lock held, and dropped before the borrow is given
// back (declare it after the borrow). The list of notes is guarded by the
// interpreter lock: a fork from Python code is made holding it, so no note
// is half listed at the fork.
class KeptBorrow {
public:
    enum class Kind : std::uint8_t { Shared, Exclusive };

    KeptBorrow(PyObject* o, Kind kind) noexcept;
    ~KeptBorrow();
    KeptBorrow(const KeptBorrow&) = delete;
    KeptBorrow& operator=(const KeptBorrow&) = delete;

private:
    friend struct KeptBorrows;

    PyObject* object_;
    Kind kind_;
    pthread_t thread_;
    KeptBorrow* prev_ = nullptr;
    KeptBorrow* next_ = nullptr;
};

// Makes the list of kept borrows and joins it to the fork steps (module
// initialisation), so that no note's making needs memory.
void prepare_kept_borrows();

}  // namespace tavik::py
