// The byte layout of a shared log ring file ("logs", "error_logs").
//
//   offset 0              u64 write index: slot claims ever made on the file
//   offset 8              56 reserved bytes, zero, never written
//   offset 64 + 512 k     u64 sequence word of slot k
//   offset 72 + 512 k     504-byte payload: one encoded LogEntry, then zeros
//
// Sequence word: 0 never written; 2i + 1 entry number i being written;
// 2i + 2 entry number i complete. Entry i goes to slot i mod capacity of the
// writing process. The capacity is not stored: readers use (size - 64) / 512.
// Little-endian; outside tools read this format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik {

inline constexpr size_t kLogRingHeaderBytes = 64;
inline constexpr size_t kLogSlotBytes = 512;
inline constexpr size_t kLogPayloadBytes = 504;

struct LogRingHeader {
    std::atomic<uint64_t> write_index;
    uint8_t reserved[56];
};

struct LogSlot {
    std::atomic<uint64_t> sequence;
    uint8_t payload[kLogPayloadBytes];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(LogRingHeader) == kLogRingHeaderBytes && alignof(LogRingHeader) == 8);
static_assert(offsetof(LogRingHeader, reserved) == 8);
static_assert(sizeof(LogSlot) == kLogSlotBytes && alignof(LogSlot) == 8);
static_assert(offsetof(LogSlot, payload) == 8);

// The slot count a reader derives from the file size.
constexpr size_t log_ring_slots(size_t file_size) {
    return file_size < kLogRingHeaderBytes ? 0 : (file_size - kLogRingHeaderBytes) / kLogSlotBytes;
}

}  // namespace tavik
