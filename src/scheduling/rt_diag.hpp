// rt_diag: where threads that must not block on the console (real-time and
// other executor threads) send their routine diagnostic lines.
#pragma once

#include <string_view>

namespace tavik {

void rt_diag(std::string_view line) noexcept;

}  // namespace tavik
