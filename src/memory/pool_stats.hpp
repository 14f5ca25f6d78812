// TensorPoolStats: a snapshot of a pool's occupancy, and its one-line summary.
#pragma once

#include <cstdint>
#include <string>

namespace tavik {

struct TensorPoolStats {
    uint64_t pool_size = 0;
    uint64_t max_slots = 0;
    uint64_t allocated_slots = 0;
    uint64_t total_refcount = 0;
    uint64_t used_bytes = 0;  // bytes of the regions slots own
    uint64_t free_bytes = 0;  // pool_size - used_bytes (0 if it were more)
    uint32_t pool_id = 0;

    // "TensorPool(id=1, slots=0/1024 (0%), data=0B/1.0GB (0%))"
    std::string summary() const;
};

// "512B", "1.5KB", "2.0MB", "1.0GB".
std::string format_bytes(uint64_t n);

}  // namespace tavik
