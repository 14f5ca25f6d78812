// Process epoch cells: one shared u64 per topic name, holding the newest topic
// epoch a handle of this process has seen. Every handle of a topic holds the
// cell of its name and compares it with its own epoch on each operation, so a
// change noticed by one handle reaches the others at their next call. Cells
// are never removed.
//
// Beside each epoch cell the table keeps the number of live handles of the
// name in this process. Participant slots are per process and thread, so the
// header alone cannot tell whether another handle of the same thread uses the
// topic; the loopback path of a handle asks this count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tavik {

using EpochCell = std::atomic<uint64_t>;

// The cell of `name`, created holding 0 when absent.
std::shared_ptr<EpochCell> get_or_create_process_epoch(std::string_view name);

using HandleCount = std::atomic<uint32_t>;

// The live-handle count of `name` in this process, created holding 0. Every
// RingTopic adds 1 while it lives.
std::shared_ptr<HandleCount> get_or_create_process_handle_count(std::string_view name);

// Stores `epoch` into the cell of `name` (a plain store, not a maximum). Skipped
// when another thread holds the table's lock or the name has no cell.
void notify_epoch_change(std::string_view name, uint64_t epoch) noexcept;

// Raises `cell` to at least `epoch`.
inline void raise_epoch(EpochCell& cell, uint64_t epoch) noexcept {
    uint64_t cur = cell.load(std::memory_order_relaxed);
    // Pairs with the acquire load of the cell at the start of every routine.
    while (cur < epoch && !cell.compare_exchange_weak(cur, epoch, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

}  // namespace tavik
