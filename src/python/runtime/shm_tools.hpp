// What the `tavik` command needs from the core: `_tavik._clean_shm`.
#pragma once

#include "python/kit/kit.hpp"

namespace tavik::py {

// Adds `_clean_shm` to the module (not to `__all__`: it serves the command).
void register_shm_tools(nb::module_& m);

}  // namespace tavik::py
