/*
 * Copies the ids inline when at most kInline fit, else into the heap vector, then records the
 * count.
 */
#include "tf/chain.hpp"

#include <algorithm>

namespace tavik::tf {

void FrameChain::assign(std::span<const uint32_t> ids) {
    if (ids.size() <= kInline)
        std::copy(ids.begin(), ids.end(), inline_.begin());
    else
        heap_.assign(ids.begin(), ids.end());
    size_ = ids.size();
}

}  // namespace tavik::tf
