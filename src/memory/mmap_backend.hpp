// MmapBackend: the storage of a tensor pool, the pool file's data area, whose
// regions the pool's region index hands out. It is the pool's only backend:
// its regions are shared by every process that maps the file, on the CPU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memory/device.hpp"

namespace tavik {

class MmapBackend {
public:
    MmapBackend() = default;
    MmapBackend(uint64_t pool_size, uint64_t alignment) noexcept : pool_size_(pool_size), alignment_(alignment) {}

    static constexpr Device device() noexcept { return Device::cpu(); }
    static constexpr bool is_shared() noexcept { return true; }
    static constexpr std::string_view name() noexcept { return "mmap"; }
    // MmapBackend { pool_size: N, alignment: N }
    std::string debug() const;

private:
    uint64_t pool_size_ = 0;
    uint64_t alignment_ = 0;
};

}  // namespace tavik
