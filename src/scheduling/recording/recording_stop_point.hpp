// Stop points of a recording: the steps where a test stops a process to kill
// it there, or holds a thread there while another thread forks: each file a
// save writes, once it is whole under its temporary name and once it is
// under its own (so that it can check that a run killed at any step of its
// save takes no other run's session with it), and the middle of each change
// to a session's record (so that it can check that a fork() child's copy of
// the record is whole whatever change the fork came in).
//
// Only a test installs a hook (set_recording_stop_hook, from C++: nothing a
// program or its environment sets); without one, a stop point is a relaxed
// load of one word and a branch never taken.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavik {

enum class RecordingStopPoint : uint8_t {
    // A recording file written whole and synced under its temporary name,
    // before it is renamed to its own.
    FileWritten,
    // ... and once it is under its own name.
    FileNamed,
    // A change to a session's record (a node's recorder entered, a
    // single-stepped tick's execution order, a set-back of the tick count)
    // half made.
    SessionChanging,
};

using RecordingStopHook = void (*)(RecordingStopPoint) noexcept;

// The hook a test installed (null: none).
extern std::atomic<RecordingStopHook> g_recording_stop_hook;

// Installs `hook` (null removes it). For tests only.
void set_recording_stop_hook(RecordingStopHook hook) noexcept;

inline void recording_stop_point(RecordingStopPoint p) noexcept {
    if (const RecordingStopHook hook = g_recording_stop_hook.load(std::memory_order_relaxed)) [[unlikely]]
        hook(p);
}

}  // namespace tavik
