// Test helpers for logging: an outside reader of the shared log rings (as a
// monitoring tool would read them) and a child process whose standard error
// is captured.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_entry.hpp"
#include "core/log_ring_layout.hpp"
#include "support/test_env.hpp"

namespace tavik::test {

struct RingRecord {
    uint64_t entry_number;  // sequence / 2 - 1
    size_t slot;
    LogEntry entry;
};

struct RingSnapshot {
    uint64_t write_index = 0;
    size_t slots = 0;
    std::vector<RingRecord> records;  // complete, decodable entries in slot order
    size_t undecodable = 0;
};

// Reads every complete slot: sequence word (acquire), copy, sequence again;
// a copy is kept only when the word did not change.
inline RingSnapshot read_ring(const std::filesystem::path& path) {
    RingSnapshot snap;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return snap;
    struct stat st {};
    ::fstat(fd, &st);
    size_t size = static_cast<size_t>(st.st_size);
    void* p = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return snap;
    auto* base = static_cast<uint8_t*>(p);
    snap.slots = log_ring_slots(size);
    snap.write_index = reinterpret_cast<const LogRingHeader*>(base)->write_index.load(std::memory_order_acquire);
    for (size_t k = 0; k < snap.slots; ++k) {
        auto* slot = reinterpret_cast<const LogSlot*>(base + kLogRingHeaderBytes + k * kLogSlotBytes);
        uint64_t seq = slot->sequence.load(std::memory_order_acquire);
        if (seq == 0 || seq % 2 == 1) continue;
        uint8_t copy[kLogPayloadBytes];
        std::memcpy(copy, slot->payload, sizeof copy);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot->sequence.load(std::memory_order_relaxed) != seq) continue;
        compact::Reader r(copy, sizeof copy);
        auto e = decode_log_entry(r);
        if (!e) {
            ++snap.undecodable;
            continue;
        }
        snap.records.push_back({seq / 2 - 1, k, std::move(*e)});
    }
    ::munmap(p, size);
    return snap;
}

inline std::vector<LogEntry> entries_with_prefix(const RingSnapshot& s, const std::string& prefix) {
    std::vector<RingRecord> recs;
    for (const auto& r : s.records)
        if (r.entry.message.rfind(prefix, 0) == 0) recs.push_back(r);
    std::sort(recs.begin(), recs.end(), [](auto& a, auto& b) { return a.entry_number < b.entry_number; });
    std::vector<LogEntry> out;
    for (auto& r : recs) out.push_back(r.entry);
    return out;
}

struct ChildOutput {
    int rc;
    std::string err;  // what the child wrote to standard error
};

// Runs `body` in a forked child with standard error sent to a file (and
// standard output to /dev/null unless `keep_stdout`).
inline ChildOutput run_capturing(const std::function<int()>& body, bool keep_stdout = false) {
    std::string path = "/tmp/" + unique_name("tavik_stderr");
    int rc = run_in_child([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        if (!keep_stdout) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
        }
        return body();
    });
    ChildOutput out{rc, read_file(path)};
    std::filesystem::remove(path);
    return out;
}

}  // namespace tavik::test
