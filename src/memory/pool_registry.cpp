#include "memory/pool_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "memory/pause_points.hpp"
#include "sys/diag.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/fork_safe.hpp"
#include "sys/open_file.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"

namespace tavik {
namespace {

constexpr std::string_view kTarget = "tavik::memory::pool_registry";

struct PoolReport {
    uint64_t last_report_ms = 0;  // 0: never reported
    uint64_t suppressed = 0;
};

// Lookups by string_view without building a key.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct PoolTable {
    sys::ForkSafeMutex mutex;
    NameMap<std::weak_ptr<TensorPool>> pools;
};

struct ReportTable {
    sys::ForkSafeMutex mutex;
    NameMap<PoolReport> reports;
};

// Both tables live until the process ends; they are never destroyed. The pool
// table only points at pools; their holders keep them mapped.
PoolTable& topic_pools() {
    static constinit sys::ProcessWide<PoolTable> table;
    return table.get();
}

ReportTable& pool_reports() {
    static constinit sys::ProcessWide<ReportTable> table;
    return table.get();
}

uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

uint32_t pool_id_for_name(std::string_view name) noexcept { return sys::topic_pool_id(name); }

TResult<std::shared_ptr<TensorPool>> get_or_create_pool(std::string_view name) {
    PoolTable& table = topic_pools();
    // Held while the file is opened or created, so one process never maps a
    // name's file twice.
    std::lock_guard lock(table.mutex);
    if (auto it = table.pools.find(name); it != table.pools.end()) {
        if (auto pool = it->second.lock(); pool && pool->held_here()) return pool;
    }

    const uint32_t id = pool_id_for_name(name);
    auto opened = TensorPool::open(id);
    std::shared_ptr<TensorPool> pool;
    if (opened) {
        pool = std::move(*opened);
    } else if (auto created = TensorPool::create(id, kStandardPoolConfig)) {
        pool = std::move(*created);
    } else {
        // A file another program was still making refuses the open, and the
        // creation that finds it waits only so long for it: by now it may be
        // whole, so it is opened once more before the call gives up.
        pause_point(PoolStep::OpenAgain);
        auto again = TensorPool::open(id);
        if (!again)
            return err(TavikError::context(
                fmt::format("tensor pool for topic '{}' (pool_id {}): the existing pool file could not be opened ({}), "
                            "and creating it failed too",
                            name, id, opened.error().to_string()),
                std::move(created).error()));
        pool = std::move(*again);
    }
    // Spilled messages of the topic of this name live in the pool: its file
    // stays while they may still be read there.
    if (name != kGlobalPoolName) pool->keep_while_topic_exists(sys::topic_shm_path(name));
    pool->serve_as(name == kGlobalPoolName ? PoolRole::Values : PoolRole::Topic);
    table.pools.insert_or_assign(std::string(name), pool);
    return pool;
}

std::vector<std::shared_ptr<TensorPool>> live_registry_pools() {
    PoolTable& table = topic_pools();
    std::lock_guard lock(table.mutex);
    std::vector<std::shared_ptr<TensorPool>> live;
    for (const auto& [name, weak] : table.pools)
        if (auto pool = weak.lock()) live.push_back(std::move(pool));
    return live;
}

void remove_abandoned_pool(std::string_view name) noexcept {
    try {
        const auto path = TensorPool::file_path(pool_id_for_name(name));
        auto fd = sys::open_regular_file(path, O_RDONLY, {"Tensor pool file"});
        if (!fd) return;
        // The shared lock waits for a holder that is testing for being the
        // last one (a while at most: one stopped there keeps it); then this
        // call is the last to ask, or somebody holds it.
        auto locked = sys::lock_shared_checked(fd->get(), path);
        if (!locked || *locked != sys::SharedLock::Held) return;
        auto alone = sys::try_lock_exclusive(fd->get());
        if (alone && *alone && sys::same_file(fd->get(), path)) {
            ::unlink(path.c_str());
            sys::remove_empty_dirs(path.parent_path());
        }
    } catch (...) {
        // Best effort: the stale cleanup removes what is left.
    }
}

namespace detail {

std::optional<uint64_t> admit_pool_report(std::string_view name, uint64_t now_ms) {
    ReportTable& table = pool_reports();
    std::lock_guard lock(table.mutex);
    auto it = table.reports.find(name);
    if (it == table.reports.end()) it = table.reports.emplace(std::string(name), PoolReport{}).first;
    PoolReport& r = it->second;
    const uint64_t since = now_ms > r.last_report_ms ? now_ms - r.last_report_ms : 0;
    if (r.last_report_ms != 0 && since < 1000) {
        if (r.suppressed != std::numeric_limits<uint64_t>::max()) ++r.suppressed;
        return std::nullopt;
    }
    const uint64_t previous = r.suppressed;
    r.last_report_ms = now_ms;
    r.suppressed = 0;
    return previous;
}

}  // namespace detail

void report_unusable_pool(std::string_view name, const TavikError& error) {
    auto previous = detail::admit_pool_report(name, wall_clock_ms());
    if (!previous || !diag::has_sink()) return;
    const std::string suffix =
        *previous != 0 ? fmt::format(" ({} further failures suppressed since the last line)", *previous) : "";
    diag::log(diag::Level::Warning, kTarget,
              "Topic '{}': its tensor pool (pool_id {}) can be neither opened nor created, so every message that "
              "needs it is being DROPPED{} — the topic is faulted, not idle. This does not clear by itself: {}",
              name, pool_id_for_name(name), suffix, error.to_string());
}

}  // namespace tavik
