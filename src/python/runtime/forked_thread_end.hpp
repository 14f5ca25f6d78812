// The end of a fork() child whose only thread is one its parent started.
//
// A program ends when its main thread returns: the interpreter finalises
// (its threading shutdown waits for the other threads, the atexit functions
// run, what the program holds is let go of and the runtime's exit steps run)
// and exit() ends the process. A child made by fork() on another thread (a
// threading.Thread of its parent, say) has that thread as its main thread,
// but its return is only a thread's end: nothing finalises, and the process
// ends with its last thread, leaving behind the files its objects held (its
// topics, the presence files of the nodes it ticked). So a child forked on
// a thread other than the one its program began on (in every generation)
// has that thread's end, once its Python code has returned and while its
// interpreter state still lives, end the process as a main thread's return
// does: the interpreter finalises on that thread, then exit() ends the
// process with the status a normal exit gives (0, or 120 when the
// finalisation failed; the runtime's exit steps may set another). A child
// that ends by os._exit() or a signal ends as it always did. One forked on a
// thread that Python's threading module did not start (an executor thread
// ticking a node) has that thread as a main thread the threading module can
// shut down (a multiprocessing child's target returns into that shutdown);
// when the node's callback returns there to the runtime, the child ends the
// same way (end_child_as_a_program, the executors' end of such a child).
#pragma once

namespace tavik::py {

// Registers the child's step with os.register_at_fork and the executors'
// end of a child forked on their threads (once, at the extension's
// initialisation); false with the error set.
bool arrange_forked_thread_end();

// Ends a fork() child on its only thread, whose program's code is over, as a
// program ends: the interpreter finalises on this thread (its threading
// shutdown waits for the threads the child started, its atexit functions
// run, the nodes it initialised shut down, what it holds is let go of), then
// exit() ends the process with the status a normal exit gives. Takes the
// interpreter lock if the thread does not hold it.
[[noreturn]] void end_child_as_a_program() noexcept;

}  // namespace tavik::py
