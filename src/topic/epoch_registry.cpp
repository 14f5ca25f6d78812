/*
 * Keeps one process-wide table, under a fork-safe mutex, from each topic name to a shared pair of
 * words: its epoch cell and its live-handle count. Both getters create the pair on first use and
 * hand out pointers that keep it alive. notify_epoch_change only tries the lock, so it never
 * blocks and stays noexcept.
 */
#include "topic/epoch_registry.hpp"

#include <map>
#include <mutex>
#include <string>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {
// The per-name words; handed out as aliasing pointers to one member.
struct NameCells {
    EpochCell epoch{0};
    HandleCount handles{0};
};

struct EpochTable {
    sys::ForkSafeMutex mutex;
    std::map<std::string, std::shared_ptr<NameCells>, std::less<>> cells;
};

EpochTable& table() {
    static constinit sys::ProcessWide<EpochTable> t;
    return t.get();
}

std::shared_ptr<NameCells> cells_of(std::string_view name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.cells.find(name);
    // The std::less<> comparator lets find take the string_view as it is; a std::string key is
    // built only for a new entry.
    if (it == t.cells.end()) it = t.cells.emplace(std::string(name), std::make_shared<NameCells>()).first;
    return it->second;
}

}  // namespace

std::shared_ptr<EpochCell> get_or_create_process_epoch(std::string_view name) {
    auto cells = cells_of(name);
    // Aliasing constructor: the pointer names the epoch member but shares ownership of the whole
    // NameCells, so the count beside it stays alive too.
    return std::shared_ptr<EpochCell>(cells, &cells->epoch);
}

std::shared_ptr<HandleCount> get_or_create_process_handle_count(std::string_view name) {
    auto cells = cells_of(name);
    return std::shared_ptr<HandleCount>(cells, &cells->handles);
}

void notify_epoch_change(std::string_view name, uint64_t epoch) noexcept {
    auto& t = table();
    std::unique_lock lock(t.mutex, std::try_to_lock);
    // A contended lock drops the store; handle_epoch_change also raises the cell with raise_epoch.
    if (!lock.owns_lock()) return;
    auto it = t.cells.find(name);
    // Pairs with the acquire load of the cell at the start of every routine.
    if (it != t.cells.end()) it->second->epoch.store(epoch, std::memory_order_release);
}

}  // namespace tavik
