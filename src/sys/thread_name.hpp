// Names of the runtime's own threads, as tools such as top and gdb show them.
#pragma once

#include <string_view>

namespace tavik::sys {

// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so
// a longer name is cut to its first 15 bytes ("tavik-telemetry-http" shows as
// "tavik-telemetry"). Failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace tavik::sys
