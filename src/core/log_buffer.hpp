// SharedLogBuffer: a process-local handle on one shared log ring, and
// publish_log, the one entry point that routes entries to the rings.
//
// Writers in any number of processes claim slots with one atomic add on the
// write index and publish each slot with its sequence word, so readers need
// no lock (layout in log_ring_layout.hpp). A push makes no system call: one
// atomic add, two sequence stores and one copy of at most 504 bytes.
//
// The two process-wide rings, "logs" (every entry) and "error_logs" (a second
// copy of each warning and error), are created on the first publish_log and
// kept, mapped, until the process ends. A ring that cannot be created is
// reported once on standard error and skipped from then on: logging never
// fails its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log_entry.hpp"
#include "core/log_ring_layout.hpp"
#include "sys/fork_safe.hpp"
#include "sys/mapping.hpp"

namespace tavik {

struct RingCapacity {
    const char* variable;
    size_t fallback;
    size_t min;
    size_t max;
};
inline constexpr RingCapacity kLogRingCapacity{"TAVIK_LOG_BUFFER_SIZE", 5000, 100, 50000};
inline constexpr RingCapacity kErrorRingCapacity{"TAVIK_ERROR_BUFFER_SIZE", 500, 50, 5000};

// The capacity from the text of a capacity variable (nothing: unset). An
// unsigned decimal number with an optional "+" and nothing else, clamped to
// the range; anything else gives the default.
size_t parse_ring_capacity(std::optional<std::string_view> text, const RingCapacity& capacity);
// The same, reading the variable.
size_t ring_capacity_from_env(const RingCapacity& capacity);

class SharedLogBuffer {
public:
    // "logs" in the namespace directory, capacity from TAVIK_LOG_BUFFER_SIZE.
    [[nodiscard]] static TResult<std::unique_ptr<SharedLogBuffer>> create();
    // "error_logs", capacity from TAVIK_ERROR_BUFFER_SIZE.
    [[nodiscard]] static TResult<std::unique_ptr<SharedLogBuffer>> create_error_buffer();
    // Opens or creates the ring at `path` (mode 0600, never truncated; grown
    // to 64 + 512 x capacity when smaller) and maps it whole. The handle uses
    // min(slots in the mapping, capacity) slots; a capacity of 0 is refused.
    // The handle holds a shared lock on the file for its life, as every user
    // of a shared-memory file does, so a clean of the namespace leaves it:
    // on the description its mapping was made from, which the mapping keeps
    // (it keeps no descriptor).
    [[nodiscard]] static TResult<std::unique_ptr<SharedLogBuffer>> open_at_with_capacity(
        const std::filesystem::path& path, size_t capacity);

    SharedLogBuffer(const SharedLogBuffer&) = delete;
    SharedLogBuffer& operator=(const SharedLogBuffer&) = delete;

    // Appends one entry; texts are cut to their limits first. An entry that
    // cannot be stored is dropped (silent diagnostic). Never fails.
    void push(LogEntry entry);

    size_t capacity() const noexcept { return capacity_; }
    size_t mapped_len() const noexcept { return map_.size(); }
    const uint8_t* data() const noexcept { return map_.data(); }

private:
    SharedLogBuffer(sys::Mapping map, size_t capacity);
    LogRingHeader* header() const noexcept { return reinterpret_cast<LogRingHeader*>(map_.data()); }
    LogSlot* slot(size_t k) const noexcept {
        return reinterpret_cast<LogSlot*>(map_.data() + kLogRingHeaderBytes + k * kLogSlotBytes);
    }

    sys::ForkSafeMutex mutex_;
    sys::Mapping map_;  // its description carries the shared lock
    size_t capacity_;
    std::vector<uint8_t> scratch_;  // encoding buffer, reused under the mutex
};

// Routes one entry: a Warning or Error is copied to "error_logs", then every
// entry goes to "logs". Creates the rings on first use.
void publish_log(LogEntry entry);

}  // namespace tavik
