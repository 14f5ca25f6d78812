// MmapBackend: the storage of a tensor pool, regions of the pool file's data
// area carved from the front by the header's bump cursor and never compacted.
// It is the pool's only backend: its regions are shared by every process that
// maps the file, on the CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory/device.hpp"
#include "sys/result.hpp"

namespace tavik {

// A region handed out by a backend: its address and the requested length.
struct BackendAllocation {
    uint8_t* ptr = nullptr;
    uint64_t device_ptr = 0;  // for storage not mapped into the process; 0 here
    uint64_t len = 0;
};

class MmapBackend {
public:
    MmapBackend() = default;
    MmapBackend(uint8_t* data_start, std::atomic<uint64_t>* cursor, uint64_t pool_size,
                uint64_t alignment) noexcept
        : data_start_(data_start), cursor_(cursor), pool_size_(pool_size), alignment_(alignment) {}

    // A fresh region of `size` bytes at the cursor, rounded up to the
    // alignment, or the reason there is none.
    Result<BackendAllocation, std::string> alloc(uint64_t size) noexcept;
    // Regions are never given back to the bump area.
    void free(const BackendAllocation&) noexcept {}
    void zero(const BackendAllocation& a) noexcept;

    static constexpr Device device() noexcept { return Device::cpu(); }
    static constexpr bool is_shared() noexcept { return true; }
    static constexpr std::string_view name() noexcept { return "mmap"; }
    // MmapBackend { pool_size: N, alignment: N }
    std::string debug() const;

private:
    uint8_t* data_start_ = nullptr;
    std::atomic<uint64_t>* cursor_ = nullptr;
    uint64_t pool_size_ = 0;
    uint64_t alignment_ = 0;
};

}  // namespace tavik
