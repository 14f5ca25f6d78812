// The byte layout of the host steering record: the one file per host tree
// ("<run>/tavik/host_steering", HostPaths) in which every process that steers
// the host's governors and interrupts keeps what it holds and what the host
// held before the first change. 336,960 bytes, little-endian.
//
// A process reads or changes the record only while it holds an exclusive
// flock on the file; the lock orders the changes of different processes. A
// process can be killed in the middle of a change, so each entry is filled
// before the word that says it is in use is stored (release), and an entry
// freed has that word cleared first: a half-written entry is never taken for
// a whole one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik::steering_layout {

// The u64 whose bytes, most significant first, spell "TAVIKSTR".
inline constexpr uint64_t kMagic = 0x544156494B535452ull;
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kCpus = 1024;  // CPU numbers 0 to 1023
inline constexpr size_t kCpuWords = kCpus / 64;
inline constexpr size_t kHolders = 64;
inline constexpr size_t kIrqs = 2048;
inline constexpr size_t kGovernorBytes = 56;
inline constexpr size_t kAffinityBytes = 104;

struct Header {
    std::atomic<uint64_t> magic;  // 0: stored last when the record is made
    uint32_t version;             // 8: kVersion
    uint8_t reserved[52];         // 12
};

// One process that holds CPUs.
struct Holder {
    std::atomic<uint32_t> pid;  // 0: 0 = free entry; stored last when filled
    uint32_t reserved;          // 4
    uint64_t start_time;        // 8: the process's start time, clock ticks since boot
    uint64_t cpus[kCpuWords];   // 16: bit c % 64 of word c / 64: CPU c is held
};

// The governor of one CPU (the entry's index) before the first holder set it.
struct Governor {
    std::atomic<uint32_t> saved;  // 0: 1 = `text` holds it; stored last when filled
    uint32_t length;              // 4: bytes of `text`
    char text[kGovernorBytes];    // 8: scaling_governor as it read, line end included
};

// One interrupt whose affinity steering changed.
struct Irq {
    std::atomic<uint32_t> length;  // 0: bytes of `text`; 0 = free entry; stored last when filled
    uint32_t irq;                  // 4: the interrupt's number
    uint64_t written;              // 8: the mask steering wrote last
    uint64_t pending;              // 16: the mask being written; equals `written` between changes
    char text[kAffinityBytes];     // 24: smp_affinity as it read before the first change
};

struct Record {
    Header header;
    Holder holders[kHolders];
    Governor governors[kCpus];
    Irq irqs[kIrqs];
};

inline constexpr size_t kHolderBytes = 144;
inline constexpr size_t kGovernorEntryBytes = 64;
inline constexpr size_t kIrqEntryBytes = 128;
inline constexpr size_t kRecordBytes = 64 + kHolders * kHolderBytes + kCpus * kGovernorEntryBytes + kIrqs * kIrqEntryBytes;

static_assert(sizeof(Header) == 64 && offsetof(Header, version) == 8);
static_assert(sizeof(Holder) == kHolderBytes && offsetof(Holder, start_time) == 8 && offsetof(Holder, cpus) == 16);
static_assert(sizeof(Governor) == kGovernorEntryBytes && offsetof(Governor, length) == 4 &&
              offsetof(Governor, text) == 8);
static_assert(sizeof(Irq) == kIrqEntryBytes && offsetof(Irq, irq) == 4 && offsetof(Irq, written) == 8 &&
              offsetof(Irq, pending) == 16 && offsetof(Irq, text) == 24);
static_assert(sizeof(Record) == kRecordBytes && kRecordBytes == 336960);
static_assert(offsetof(Record, holders) == 64 && offsetof(Record, governors) == 64 + kHolders * kHolderBytes &&
              offsetof(Record, irqs) == 64 + kHolders * kHolderBytes + kCpus * kGovernorEntryBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint64_t>) == 8);

}  // namespace tavik::steering_layout
