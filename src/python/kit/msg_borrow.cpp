// Every borrow is taken and released with the interpreter lock held (message
// objects are only touched under it, the topic layer included), so each
// read-modify-write of the word below is already exclusive: it is done as an
// atomic load and an atomic store rather than a locked instruction, which
// keeps a property read at the cost of a plain attribute read.
#include "python/kit/msg_borrow.hpp"

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {

// The borrows threads keep while the interpreter lock is released, newest
// first. Changed under the interpreter lock; read by a fork() child's step,
// which runs before anything else in the child.
struct KeptBorrows final : sys::ForkHook {
    KeptBorrows() noexcept { join_forks(); }

    // The child's thread is the one that forked; every other thread's kept
    // borrow is given back, as that thread would have once it had the lock
    // again. Only where the forking thread held the interpreter lock (a fork
    // from Python code), so that no thread was changing the list: a child
    // forked elsewhere runs no Python code.
    void in_child() noexcept override {
        const PyThreadState* holder = _PyThreadState_UncheckedGet();
        if (holder == nullptr || holder->thread_id != PyThread_get_thread_ident()) return;
        const pthread_t self = ::pthread_self();
        for (KeptBorrow* k = first; k != nullptr;) {
            KeptBorrow* next = k->next_;
            if (!::pthread_equal(k->thread_, self)) {
                BorrowWord& word = borrow_of(k->object_);
                if (k->kind_ == KeptBorrow::Kind::Exclusive) {
                    word.store(0, std::memory_order_relaxed);
                } else {
                    word.store(word.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
                }
                unlink(*k);
            }
            k = next;
        }
    }

    void unlink(KeptBorrow& k) noexcept {
        if (k.prev_) k.prev_->next_ = k.next_;
        if (k.next_) k.next_->prev_ = k.prev_;
        if (first == &k) first = k.next_;
        k.prev_ = k.next_ = nullptr;
    }

    KeptBorrow* first = nullptr;
};

namespace {

KeptBorrows& kept_borrows() {
    static constinit sys::ProcessWide<KeptBorrows> kept;  // never destroyed: forks may come at exit
    return kept.get();
}

}  // namespace

void prepare_kept_borrows() { (void)kept_borrows(); }

KeptBorrow::KeptBorrow(PyObject* o, Kind kind) noexcept : object_(o), kind_(kind), thread_(::pthread_self()) {
    KeptBorrows& list = kept_borrows();
    next_ = list.first;
    if (next_) next_->prev_ = this;
    list.first = this;
}

KeptBorrow::~KeptBorrow() { kept_borrows().unlink(*this); }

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
