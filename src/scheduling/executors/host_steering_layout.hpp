// The byte layouts of the host steering records, two files per host tree
// (HostPaths), little-endian:
// - "<run>/tavik/host_steering" (Record, 336,960 bytes): in it every process
//   that steers the host's governors and interrupts keeps what it holds and
//   what the host held before the first change;
// - "<run>/tavik/host_steering_runs" (RunsRecord, 65,600 bytes): the runs
//   behind those holds, each with its scheduler's name, so that a run can say
//   which program holds a CPU it shares. The names live apart so that the
//   first file keeps its layout: a process built before this file existed
//   reads and changes the first one as it always did and never opens this
//   one, and its holds show as runs without a name.
//
// A process reads or changes either record only while it holds an exclusive
// flock on the first file; the lock orders the changes of different
// processes. A process can be killed in the middle of a change, so each
// entry is filled before the word that says it is in use is stored
// (release), and an entry freed has that word cleared first: a half-written
// entry is never taken for a whole one.
//
// The holder of the lock names itself in the first record's header and
// counts the steps of its change there, so that a process waiting for the
// lock tells a holder that goes on from one that has stalled (stopped, or
// stuck in a write) and can say which process that is. A process built
// before these words existed leaves them as they are: its steps do not count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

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
    uint8_t reserved[4];          // 12
    // 16: steps of the lock's holders, each adding one as it takes the lock
    // and as it goes on (first record only; 0 in the runs record).
    std::atomic<uint64_t> steps;
    std::atomic<uint32_t> holder_pid;  // 24: the process that last took the lock
    uint32_t holder_pid_namespace;     // 28: its pid_namespace_word (0: not known)
    uint64_t holder_start_time;        // 32: its start time, clock ticks since boot
    uint8_t reserved_end[24];          // 40
};

// One process that holds CPUs.
struct Holder {
    std::atomic<uint32_t> pid;  // 0: 0 = free entry; stored last when filled
    // 4: the pid namespace the pid lives in (pid_namespace_word); 0 in an
    // entry made before it was written, and left as it was by a process
    // built before, whose entry its tie then does not match.
    uint32_t pid_namespace;
    uint64_t start_time;        // 8: the process's start time, clock ticks since boot
    uint64_t cpus[kCpuWords];   // 16: bit c % 64 of word c / 64: CPU c is held
};

// A Holder's pid_namespace word for the process (`pid`, `start_time`) whose
// pid namespace's inode number has the low 16 bits `tag`: the tag, and above
// it a byte (never 0) that ties it to the pid and start time.
constexpr uint8_t pid_namespace_tie(uint32_t pid, uint64_t start_time, uint16_t tag) noexcept {
    uint32_t x = (pid * 0x9E3779B1u) ^ (static_cast<uint32_t>(start_time) * 0x85EBCA77u) ^
                 (static_cast<uint32_t>(start_time >> 32) * 0xC2B2AE3Du) ^ (uint32_t{tag} * 0x27D4EB2Fu);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return static_cast<uint8_t>(x % 255u + 1u);
}
constexpr uint32_t pid_namespace_word(uint32_t pid, uint64_t start_time, uint16_t tag) noexcept {
    return tag | uint32_t{pid_namespace_tie(pid, start_time, tag)} << 16;
}
// The tag a word names for the entry (`pid`, `start_time`); nothing when
// the word does not tie one to them.
constexpr std::optional<uint16_t> pid_namespace_of(uint32_t word, uint32_t pid, uint64_t start_time) noexcept {
    const auto tag = static_cast<uint16_t>(word);
    if (word != pid_namespace_word(pid, start_time, tag)) return std::nullopt;
    return tag;
}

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

// The u64 whose bytes, most significant first, spell "TAVIKRUN".
inline constexpr uint64_t kRunsMagic = 0x544156494B52554Eull;
inline constexpr uint32_t kRunsVersion = 1;
inline constexpr size_t kRuns = 256;
inline constexpr size_t kNameBytes = 104;

// One run of a process that holds CPUs (a pool of real-time chains).
struct Run {
    std::atomic<uint32_t> pid;  // 0: 0 = free entry; stored last when filled
    uint32_t name_length;       // 4: bytes of `name`
    uint64_t start_time;        // 8: the process's start time, clock ticks since boot
    uint64_t serial;            // 16: the run's number within its process
    uint64_t cpus[kCpuWords];   // 24: bit c % 64 of word c / 64: the run's chains hold CPU c
    char name[kNameBytes];      // 152: the scheduler's name, UTF-8, cut at a character boundary
};

struct RunsRecord {
    Header header;  // kRunsMagic, kRunsVersion
    Run runs[kRuns];
};

inline constexpr size_t kHolderBytes = 144;
inline constexpr size_t kGovernorEntryBytes = 64;
inline constexpr size_t kIrqEntryBytes = 128;
inline constexpr size_t kRecordBytes = 64 + kHolders * kHolderBytes + kCpus * kGovernorEntryBytes + kIrqs * kIrqEntryBytes;

static_assert(sizeof(Header) == 64 && offsetof(Header, version) == 8 && offsetof(Header, steps) == 16 &&
              offsetof(Header, holder_pid) == 24 && offsetof(Header, holder_pid_namespace) == 28 &&
              offsetof(Header, holder_start_time) == 32);
static_assert(sizeof(Holder) == kHolderBytes && offsetof(Holder, pid_namespace) == 4 && offsetof(Holder, start_time) == 8 &&
              offsetof(Holder, cpus) == 16);
static_assert(sizeof(Governor) == kGovernorEntryBytes && offsetof(Governor, length) == 4 &&
              offsetof(Governor, text) == 8);
static_assert(sizeof(Irq) == kIrqEntryBytes && offsetof(Irq, irq) == 4 && offsetof(Irq, written) == 8 &&
              offsetof(Irq, pending) == 16 && offsetof(Irq, text) == 24);
static_assert(sizeof(Record) == kRecordBytes && kRecordBytes == 336960);
static_assert(offsetof(Record, holders) == 64 && offsetof(Record, governors) == 64 + kHolders * kHolderBytes &&
              offsetof(Record, irqs) == 64 + kHolders * kHolderBytes + kCpus * kGovernorEntryBytes);
inline constexpr size_t kRunBytes = 256;
inline constexpr size_t kRunsRecordBytes = 64 + kRuns * kRunBytes;

static_assert(sizeof(Run) == kRunBytes && offsetof(Run, name_length) == 4 && offsetof(Run, start_time) == 8 &&
              offsetof(Run, serial) == 16 && offsetof(Run, cpus) == 24 && offsetof(Run, name) == 152);
static_assert(sizeof(RunsRecord) == kRunsRecordBytes && kRunsRecordBytes == 65600 && offsetof(RunsRecord, runs) == 64);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint64_t>) == 8);

}  // namespace tavik::steering_layout
