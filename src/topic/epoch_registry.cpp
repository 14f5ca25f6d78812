#include "topic/epoch_registry.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tavik {

namespace {
struct EpochTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<EpochCell>, std::less<>> cells;
};

EpochTable& table() {
    static EpochTable* t = new EpochTable;
    return *t;
}
}  // namespace

std::shared_ptr<EpochCell> get_or_create_process_epoch(std::string_view name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.cells.find(name);
    if (it == t.cells.end()) it = t.cells.emplace(std::string(name), std::make_shared<EpochCell>(0)).first;
    return it->second;
}

void notify_epoch_change(std::string_view name, uint64_t epoch) noexcept {
    auto& t = table();
    std::unique_lock lock(t.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto it = t.cells.find(name);
    // Pairs with the acquire load of the cell at the start of every routine.
    if (it != t.cells.end()) it->second->store(epoch, std::memory_order_release);
}

}  // namespace tavik
