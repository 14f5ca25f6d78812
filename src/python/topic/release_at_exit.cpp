#include "python/topic/release_at_exit.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "memory/pool_registry.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "scheduling/run/run_files.hpp"

namespace tavik::py {
namespace {

// How long the release waits in all for topic mutexes held by other threads.
constexpr auto kMutexWait = std::chrono::seconds(1);

// The cells of every Topic object made, expired ones dropped as it grows.
// Guarded by the interpreter lock; read by the release once nothing can take
// that lock any more. Never destroyed: the release runs after the interpreter
// has finalised, before the process's static objects go.
std::vector<std::weak_ptr<TopicCell>>& noted_cells() {
    static auto* cells = new std::vector<std::weak_ptr<TopicCell>>;
    return *cells;
}

// Closes a cell this process opened once its mutex is free, before
// `deadline`; a cell inherited through fork() at once (nothing here uses
// its mutex, which a thread of the parent may have held).
void close_cell(TopicCell& cell, std::chrono::steady_clock::time_point deadline) {
    if (!cell.opened_here()) {
        cell.poisoned = true;
        cell.close();
        return;
    }
    std::unique_lock lock(cell.mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)lock.try_lock();
    }
    cell.poisoned = true;  // a thread that waits for the mutex finds nothing to use
    cell.close();
}

void release_at_exit() {
    try {
        const auto deadline = std::chrono::steady_clock::now() + kMutexWait;
        for (const auto& weak : noted_cells())
            if (CellRef cell = weak.lock()) close_cell(*cell, deadline);
        // A file that two handles of this process map (one per registry) is
        // removed by the second to let go: the first finds the other holding.
        std::vector<std::shared_ptr<TensorPool>> pools = live_registry_pools();
        for (auto& pool : live_numbered_pools()) pools.push_back(std::move(pool));
        std::set<TensorPool*> seen;
        for (const auto& pool : pools)
            if (seen.insert(pool.get()).second) pool->let_go_of_file();
    } catch (...) {
        // Out of memory at the very end: what is left stays for `tavik clean`.
    }
    end_unfinished_runs();
}

}  // namespace

void note_topic_cell(const CellRef& cell) {
    auto& cells = noted_cells();
    if (cells.size() == cells.capacity())
        std::erase_if(cells, [](const std::weak_ptr<TopicCell>& w) { return w.expired(); });
    cells.push_back(cell);
}

void register_release_at_exit() {
    static bool registered = false;  // under the interpreter lock
    if (registered) return;
    registered = Py_AtExit(release_at_exit) == 0;
}

}  // namespace tavik::py
