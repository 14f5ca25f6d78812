// LongWait: a wait that has lasted a few milliseconds gives up, for the rest
// of it, what the waiting thread holds that other threads need in order to
// run at all.
//
// The Python extension sets the hooks: they give up the interpreter lock when
// the waiting thread holds it, and take it back when the wait ends, so a wait
// for another process (a pool slot locked by a stopped process, say) never
// stops the program's other Python threads. A thread inside a process-private
// lock that threads holding the interpreter lock may wait for keeps
// everything while it waits (KeepDuringLongWaits): giving the interpreter lock
// up there could leave both threads waiting for each other.
#pragma once

#include <chrono>

namespace tavik::sys {

struct LongWaitHooks {
    // Gives up what the calling thread holds; the token take_back needs, or
    // null when nothing was given up.
    void* (*let_go)() noexcept = nullptr;
    void (*take_back)(void* token) noexcept = nullptr;
};
// Set once, before waits may need them; both null: waits keep everything.
void set_long_wait_hooks(LongWaitHooks hooks) noexcept;

// How long a wait keeps everything before it gives it up.
inline constexpr auto kLongWaitAfter = std::chrono::milliseconds(2);

// One wait. Its rounds call waited(); what was given up is taken back when
// the object goes.
class LongWait {
public:
    LongWait() noexcept = default;
    ~LongWait();
    LongWait(const LongWait&) = delete;
    LongWait& operator=(const LongWait&) = delete;

    // Gives up what the thread holds once the wait has lasted kLongWaitAfter
    // (at most once per wait).
    void waited() noexcept;

private:
    std::chrono::steady_clock::time_point start_{};
    void* token_ = nullptr;
    bool done_ = false;
};

// While one lives in a thread, its waits give up nothing.
class KeepDuringLongWaits {
public:
    KeepDuringLongWaits() noexcept;
    ~KeepDuringLongWaits();
    KeepDuringLongWaits(const KeepDuringLongWaits&) = delete;
    KeepDuringLongWaits& operator=(const KeepDuringLongWaits&) = delete;
};

}  // namespace tavik::sys
