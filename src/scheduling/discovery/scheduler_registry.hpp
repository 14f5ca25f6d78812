// SchedulerRegistry: the shared-memory file through which a running
// scheduler publishes live per-node counters, one slot per node, written by
// whichever thread ticks the node and readable by any process without a lock
// (layout: scheduler_registry_layout.hpp).
//
// The file is "<namespace directory>/scheduler/<scheduler name>", mode 0600.
// A scheduler name that is not one path component inside that directory (one
// holding "/" or a NUL byte, "", "." or "..", a name longer than a file name
// may be) would name another file, or none: its registry is published under a
// name made from it that is one (registry_file_name). A run holds an
// exclusive lock on its file for
// as long as its registry exists; a file whose lock another registry holds
// (another live process, or another scheduler of the same name here) is left
// alone and this run publishes to "<name>.<pid>" instead.
//
// A scheduler's own file stays when its registry closes: the next run of
// that name, in this program or a later one, opens it again. A file whose
// name no later program can use again - "<name>.<pid>", or the name of a
// scheduler made for this program only (a replay's) - is removed when its
// registry closes (when the last holder lets it go), and when the process
// ends without closing it (process_ends), so such files do not pile up in
// the namespace. Only the registry that holds a file's lock removes it, and
// only while the path still names that file: a process of another pid
// namespace with this process's pid has its own "<name>.<pid>" locked, so
// this one takes "<name>.<pid>.2" and leaves the other alone.
//
// A fork() child holds none of its parent's registries: its fork step
// closes the descriptors it inherited (so that its copy of a lock keeps the
// file from no later run once the parent lets go), and its copies never
// remove a file, whatever pid the child has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik {

// Each node's slot in a registry, by node name.
using SlotMap = std::map<std::string, uint32_t, std::less<>>;

// The name of a scheduler's registry file: the scheduler's name unchanged
// when it is one path component (not empty, not "." or "..", no "/" or NUL
// byte, at most 255 bytes); otherwise a name made from it that is one - each
// "/" and NUL byte turned into "_", a name of dots into as many "_", a long
// name cut to 255 bytes at a character boundary, an empty one "Scheduler" -
// with `reason` saying why the scheduler's own name cannot be used.
struct RegistryFileName {
    std::string name;
    std::string reason;  // empty: the scheduler's name itself
};
RegistryFileName registry_file_name(std::string_view scheduler_name);

// What a tick writes into its node's slot.
struct NodeSlotUpdate {
    uint8_t health = 0;
    uint64_t tick_count = 0;
    uint32_t error_count = 0;
    uint32_t budget_overruns = 0;
    uint32_t deadline_misses = 0;
    uint64_t avg_tick_ns = 0;
    uint64_t max_tick_ns = 0;
    uint64_t p99_tick_ns = 0;
    uint64_t last_tick_ns = 0;
};

// One slot as read back.
struct NodeSlotSnapshot {
    std::string name;
    double rate_hz = 0.0;
    uint64_t tick_count = 0;
    uint64_t last_tick_ns = 0;
    uint64_t avg_tick_ns = 0;
    uint64_t max_tick_ns = 0;
    uint64_t p99_tick_ns = 0;
    uint32_t error_count = 0;
    uint32_t budget_overruns = 0;
    uint32_t deadline_misses = 0;
    uint8_t state = 0;
    uint8_t health = 0;
    uint8_t class_code = 0;
    uint8_t priority = 0;
    uint8_t health_copy = 0;
};

class SchedulerRegistry {
public:
    static constexpr uint32_t kSlots = 64;

    virtual ~SchedulerRegistry() = default;

    // The registry file of the scheduler `name` (registry_file_name),
    // opened for this run: the slot list is emptied. `held_here` is the file a
    // registry of this process
    // still holds for a thread an earlier run left behind (empty: none), so
    // that the line about the fallback file says who holds the first.
    // `name_reused`: false for a scheduler name made for this program only,
    // whose file is then removed when the registry closes.
    static TResult<std::shared_ptr<SchedulerRegistry>> open(std::string_view scheduler_name,
                                                            const std::filesystem::path& held_here = {},
                                                            bool name_reused = true);

    // The process ends without closing its registries (the forced exit after
    // Ctrl+C or SIGTERM, the interpreter's end with a run left on a daemon
    // thread): the files of those no later program opens go now, and so do
    // those of registries opened from now on, as they open. The registries
    // go on publishing, to files no reader finds.
    static void process_ends() noexcept;

    // A slot for the node, or nothing when all are taken.
    virtual std::optional<uint32_t> register_node(std::string_view name, uint8_t priority, uint8_t class_code,
                                                  double rate_hz) = 0;
    virtual void write_slot(uint32_t slot, const NodeSlotUpdate& update) = 0;
    // The slots of this registry as another process would read them; nothing
    // when the file cannot be read.
    virtual std::optional<std::vector<NodeSlotSnapshot>> read_slots() const { return std::nullopt; }
    // The file this registry publishes to (empty when there is none).
    virtual std::filesystem::path path() const { return {}; }

    // The slots of the registry file of `scheduler_name` / at `path`; nothing
    // when the file is missing, unreadable or not a registry.
    static std::optional<std::vector<NodeSlotSnapshot>> read_all_slots(std::string_view scheduler_name);
    static std::optional<std::vector<NodeSlotSnapshot>> read_all_slots_from_path(const std::filesystem::path& path);
};

}  // namespace tavik
