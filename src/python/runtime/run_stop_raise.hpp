// The exception a wait in a node's tick raised because the tick's run was
// told to stop (a blocking send that gave up the wait: TickStopScope,
// core/run_flag.hpp). A tick that lets that very exception out was cut short
// by its run's stop, as a tick skipped at a stop is: neither a success nor a
// failure of its node (no failure policy, no crash report). Another
// exception, one made from it included, is the tick's failure as ever.
// Thread-local; touched under the interpreter lock.
#pragma once

#include <Python.h>

namespace tavik::py {

// The exception set now (the interpreter lock held) is one a wait raised
// because its run was told to stop: kept for the calling thread's tick.
void keep_run_stop_raise() noexcept;

// The node's tick on this thread has returned: whether the exception set
// now (if any) is the one kept. Lets go of the kept one.
bool take_run_stop_raise() noexcept;

}  // namespace tavik::py
