// DiscoveryState: what a scheduler keeps so that tools outside the process
// can find it and its nodes - the shared-memory registry of the current (or
// last) run with each node's slot, the nodes the presence refresh reports,
// the tick counts it saw at its previous refresh, the JSON registry file it
// wrote, and when the presence files and the registry snapshot are due.
//
// Its rules, kept here and nowhere else:
// - the slot map belongs to the registry open now: both are replaced and
//   dropped together;
// - a node whose tick count fell (the registry was reset under it) is warned
//   about once for the scheduler's lifetime;
// - a scheduler name that cannot name its registry file, and a registry that
//   cannot be opened, are said once for the scheduler's lifetime (its
//   executor nodes' presence files then show no counters);
// - the JSON registry is removed only while it is still the file written here;
// - the registry snapshot is due 5 s after the previous one (or after the
//   scheduler was created).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mono_time.hpp"
#include "scheduling/discovery/discovery_file.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/discovery/presence_writer.hpp"
#include "scheduling/discovery/scheduler_registry.hpp"

namespace tavik {

// A node of the run as the presence refresh sees it.
struct PresenceEntry {
    std::optional<double> rate_hz;
    std::string name;
    uint32_t priority = 0;
    bool main_thread = true;
};

// A node's tick count when its presence file was refreshed.
struct RateSample {
    uint64_t ticks = 0;
    MonoInstant at;
};

// The health word a presence file gives a node with `errors` errors.
std::string presence_health_word(uint64_t errors);

// The rate a node achieved between `previous` and `ticks` ticks at `at`;
// nothing over less than 50 ms. A count that fell counts as no tick.
std::optional<double> achieved_rate(const RateSample& previous, uint64_t ticks, MonoInstant at);

class DiscoveryState {
public:
    using Nanos = std::chrono::nanoseconds;

    DiscoveryState() = default;
    // The first registry snapshot is due 5 s after `created`.
    explicit DiscoveryState(MonoInstant created) : last_snapshot_(created) {}

    // --- the shared-memory registry of the current (or last) run
    // Opens the registry of the scheduler `scheduler_name` for a new run, no
    // node in it yet; none is open when the file cannot be opened (said on
    // standard error, as is a name published under another, the first time
    // only). The last
    // run's registry may still be held by a thread that run left behind (a
    // tick that had not returned), which keeps its file. `name_reused`:
    // false for a name made for this program only (see SchedulerRegistry).
    void open_registry(std::string_view scheduler_name, bool name_reused = true);
    // Makes `registry` (null: none) the open one, no node in it yet.
    void use_registry(std::shared_ptr<SchedulerRegistry> registry);
    // Gives the node a slot of the open registry; nothing without a registry
    // or once every slot is taken.
    void register_node(std::string_view name, uint8_t priority, uint8_t class_code, double rate_hz);
    // At run end: no registry, no slots.
    void close_registry();
    const std::shared_ptr<SchedulerRegistry>& registry() const noexcept { return registry_; }
    const SlotMap& slots() const noexcept { return slots_; }

    // --- the presence refresh
    void set_presence(std::vector<PresenceEntry> entries) { presence_ = std::move(entries); }
    const std::vector<PresenceEntry>& presence() const noexcept { return presence_; }
    // Whether the loop's cycle `tick` (counted from 1) at `at` refreshes the
    // presence files: the first cycle does, then in a run every N-th cycle
    // (N the loop's rate in Hz rounded up), under single steps (called at the
    // caller's pace, not the loop's) once a second of `at`.
    bool presence_refresh_due(uint64_t tick, Nanos tick_period, bool single_step, MonoInstant at);
    // Between these two calls (a run) refreshed files are written on a
    // thread of their own; otherwise write_presence writes them at once.
    // Stopping returns once no file is being written any more.
    void start_presence_writer();
    void stop_presence_writer();
    void write_presence(std::vector<NodePresence> records);
    // The node's tick count at the previous refresh.
    std::optional<RateSample> previous_sample(std::string_view node) const;
    void remember_samples(std::vector<std::pair<std::string, RateSample>> samples);
    // True the first time it is asked for `node`.
    bool warn_reset_once(std::string_view node);

    // --- the JSON registry file
    // Replaces the file at `path` with `document`, remembering it when
    // written; failures are silent (tools see no, or the previous, file).
    void write_json_registry(const std::filesystem::path& path, std::string document);
    // Removes the file last written here while it still is that file.
    void remove_json_registry();

    // --- the registry snapshot of periodic monitoring
    // True when 5 s have passed since the previous snapshot at `at`, which
    // then becomes the previous one.
    bool snapshot_due(MonoInstant at);

private:
    std::shared_ptr<SchedulerRegistry> registry_;
    std::weak_ptr<SchedulerRegistry> last_registry_;  // the one close_registry let go
    SlotMap slots_;
    std::vector<PresenceEntry> presence_;
    MonoInstant last_presence_refresh_;
    std::unique_ptr<PresenceWriter> presence_writer_;
    std::map<std::string, RateSample, std::less<>> rate_samples_;
    std::set<std::string, std::less<>> reset_warned_;
    bool told_file_name_ = false;
    bool told_open_failure_ = false;
    std::optional<WrittenFile> json_registry_file_;
    MonoInstant last_snapshot_;
};

}  // namespace tavik
