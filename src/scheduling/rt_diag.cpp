#include "scheduling/rt_diag.hpp"

#include "sys/terminal.hpp"

namespace tavik {

// Printed directly for now; a lock-free ring drained by its own thread takes
// this place once the real-time executor needs it.
void rt_diag(std::string_view line) noexcept { sys::print_line(line); }

}  // namespace tavik
