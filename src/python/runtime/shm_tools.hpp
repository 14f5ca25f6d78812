// What the `tavik` command needs from the core: `_tavik._clean_shm` and
// `_tavik._settle_host_steering`.
#pragma once

#include "python/kit/kit.hpp"

namespace tavik::py {

// Adds both to the module (not to `__all__`: they serve the command).
void register_shm_tools(nb::module_& m);

}  // namespace tavik::py
