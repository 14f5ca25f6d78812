/*
 * Formats the backend's pool size and alignment for debug output.
 */
#include "memory/mmap_backend.hpp"

#include <fmt/format.h>

namespace tavik {

std::string MmapBackend::debug() const {
    return fmt::format("MmapBackend {{ pool_size: {}, alignment: {} }}", pool_size_, alignment_);
}

}  // namespace tavik
