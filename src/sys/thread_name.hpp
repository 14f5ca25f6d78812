// Names of the runtime's own threads, as tools such as top and gdb show them
// and as crash reports name them.
#pragma once

#include <string_view>

namespace tavik::sys {

// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so
// a longer name is cut to its first 15 bytes for the system ("tavik-telemetry-http"
// shows as "tavik-telemetry"); the thread itself keeps up to 63 bytes of it
// (current_thread_name). Failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;

// The name the calling thread gave itself through set_current_thread_name,
// empty when it never did. Safe to call from anywhere, including a failing
// thread's last moments: it only reads the thread's own storage.
std::string_view current_thread_name() noexcept;

// True on the process's main thread (its thread id is the process id).
bool is_main_thread() noexcept;

}  // namespace tavik::sys
