#include "python/kit/thread_end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tavik::py {

void stay_for_good() noexcept {
    // The process's signals go to its other threads.
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

PyThreadState* release_interpreter() noexcept { return PyEval_SaveThread(); }

void reacquire_interpreter(PyThreadState* saved) noexcept {
    // The forced unwind of an ended thread is caught here, never let go on
    // (a caught forced unwind must not be dropped): the thread stays.
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        stay_for_good();
    }
}

PyGILState_STATE ensure_interpreter() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        stay_for_good();
    }
}

}  // namespace tavik::py
