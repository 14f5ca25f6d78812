// BlackBox: the flight recorder of a scheduler run.
//
// Every recorded event is stamped (wall-clock microseconds, the black box's
// tick counter), appended at once as one compact JSON line to the
// write-ahead log "blackbox.wal" (buffered, written out every 64 records), and
// kept in a ring of the most recent `max_records` records. `save` writes the
// ring as the indented JSON document "blackbox.json":
//
//   {"lost_records": <records dropped from the full ring>, "events": [<records, oldest first>]}
//
// The log is never truncated: later runs append to it. A directory or log
// that cannot be opened leaves the black box working in memory only. A fork()
// child appends its own records through a descriptor of the log it opens
// itself: the one it inherited is its parent's (sys::Fd).
//
// Not thread-safe by itself: once shared, every use goes through one lock
// (SharedBlackBox).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "scheduling/telemetry/blackbox_event.hpp"
#include "sys/buffered_file.hpp"
#include "sys/fork_safe.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class BlackBox {
public:
    static constexpr uint64_t kFlushInterval = 64;

    // max_records = max(1000, size_mb MiB / 200 bytes).
    explicit BlackBox(uint64_t size_mb);
    BlackBox(BlackBox&&) noexcept = default;
    BlackBox& operator=(BlackBox&&) noexcept = default;

    // Attaches the black box to `dir`: creates it (failures ignored), narrows
    // it to its owner, opens "blackbox.wal" there for appending (mode 0600,
    // never through a symbolic link) and sets the dump path "blackbox.json".
    // Never fails.
    BlackBox with_path(const std::filesystem::path& dir) &&;

    // Stamps, logs and keeps the event; reports nothing.
    void record(BlackBoxEvent event);
    void increment_tick() noexcept { ++tick_; }
    // Writes out the log buffer. True when every record logged reached the
    // log's own file (none dropped by a failed write, none still waiting);
    // false otherwise, and without a log.
    bool flush();
    // Writes the dump file (none without a dump path). The first failure of
    // creating or writing the file is returned.
    [[nodiscard]] sys::SysResult<void> save() const;

    const std::deque<BlackBoxRecord>& records() const noexcept { return ring_; }
    uint64_t max_records() const noexcept { return max_records_; }
    uint64_t lost_records() const noexcept { return lost_records_; }
    uint64_t tick() const noexcept { return tick_; }
    bool has_log() const noexcept { return log_.has_value(); }
    const std::optional<std::filesystem::path>& dump_path() const noexcept { return dump_path_; }

private:
    // Opens the log at wal_path_ (none when it cannot be opened).
    void open_log();
    // In a fork() child, the log through a descriptor of its own; in a
    // process whose program closed the log's number, the log opened again.
    void reopen_inherited_log();

    std::deque<BlackBoxRecord> ring_;
    uint64_t max_records_ = 1000;
    std::optional<std::filesystem::path> dump_path_;
    std::optional<std::filesystem::path> wal_path_;
    std::optional<BufferedFile> log_;
    uint64_t tick_ = 0;
    uint64_t since_flush_ = 0;
    uint64_t lost_records_ = 0;
};

// The black box shared by the scheduler and the executors behind one lock.
// The scheduler's thread waits for the lock (`with`); executor threads and
// crash paths only try it (`try_with`) and skip their record when it is busy,
// so they never block on the black box.
class SharedBlackBox {
public:
    explicit SharedBlackBox(BlackBox box) : box_(std::move(box)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(box_);
    }

    // False when the lock was busy and `f` did not run.
    template <class F>
    bool try_with(F&& f) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::forward<F>(f)(box_);
        return true;
    }

    void record(BlackBoxEvent event) {
        with([&](BlackBox& b) { b.record(std::move(event)); });
    }
    bool try_record(BlackBoxEvent event) {
        return try_with([&](BlackBox& b) { b.record(std::move(event)); });
    }

private:
    sys::ForkSafeMutex mutex_;
    BlackBox box_;
};

}  // namespace tavik
