// The Python class `Topic`: a typed or generic shared-memory topic.
#pragma once

#include "python/kit/kit.hpp"

namespace tavik::py {

// Adds the class `Topic` to the module and its `__all__`.
void register_topic(nb::module_& m);

}  // namespace tavik::py
