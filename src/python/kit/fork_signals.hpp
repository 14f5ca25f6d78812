// Signals held back while the interpreter's fork steps run.
//
// os.fork() runs Python steps around the fork (os.register_at_fork): in the
// child, threading's makes the forking thread the main one and stops the
// parent's threads, logging's makes its locks anew. A signal whose handler
// raises (Ctrl+C's KeyboardInterrupt, a SIGTERM handler's sys.exit()) that
// lands inside one of them cuts it short: the interpreter only prints it
// ("Exception ignored in: <function _after_fork ...>"), and the child goes on
// with its parent's threads taken for its own, whose end (the threading
// module's shutdown) then waits for them for ever. So the forking thread
// blocks every signal a handler may take (all but the faults of its own
// code) from the first of these steps to the extension's own, which runs
// after threading's and logging's, in the parent and in the child alike: a
// signal that comes meanwhile is held and comes once they are over, to the
// child's own disposition. A fork made without these steps (by C code) is
// left as it was.
#pragma once

namespace tavik::py {

// Registers the steps with os.register_at_fork (once, at the extension's
// initialisation, after threading and logging are imported); false with the
// error set.
bool hold_signals_across_fork_steps();

}  // namespace tavik::py
