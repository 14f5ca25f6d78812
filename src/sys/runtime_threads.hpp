// The runtime's own threads that wait for work for as long as the process
// lives, and whether the program has a thread left.
//
// A process ends when its last thread ends. The program's last thread
// usually ends it for all (the interpreter's exit calls exit()), but not
// always: in a fork() child whose only thread was one of its parent's
// threading.Thread threads, that thread's end is a thread's end, and the
// process lives on for as long as any other thread does. A runtime thread
// that waits for work for ever (the console drain of the executors' lines,
// a telemetry export thread) enters itself here and, while it waits, asks
// now and then whether any thread is left that is not one of them; once
// none is, it ends, and the process ends with its program.
#pragma once

#include <sys/types.h>

namespace tavik::sys {

// Enters the calling thread as one of the runtime's own for its life.
class RuntimeThread {
public:
    RuntimeThread() noexcept;
    ~RuntimeThread();
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;

private:
    // The thread's id as /proc/self/task lists it.
    pid_t tid_;
};

// True when every thread of this process still running is a runtime thread
// entered here: the program's threads have all ended. False while any other
// thread runs, and when /proc cannot say.
bool program_threads_ended() noexcept;

}  // namespace tavik::sys
